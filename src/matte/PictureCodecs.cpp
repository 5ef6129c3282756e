#include "matte/PictureCodecs.h"

#include <dlfcn.h>

#include <climits>

#include "base/FileIO.h"

namespace veltrin::PictureCodecs {

namespace {

// The two entry points, by their C++ names as the library exports them (GCC's mangling with
// the C++11 string ABI): cv::imdecode(InputArray, int) and
// cv::imencode(const String&, InputArray, std::vector<uchar>&, const std::vector<int>&).
// The signatures below are the ones the header that this file is built against declares.
using Decode = cv::Mat (*)(cv::InputArray, int);
using Encode = bool (*)(const cv::String&, cv::InputArray, std::vector<uchar>&, const std::vector<int>&);
constexpr const char* decodeSymbol = "_ZN2cv8imdecodeERKNS_11_InputArrayEi";
constexpr const char* encodeSymbol =
    "_ZN2cv8imencodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_InputArrayERSt6vectorIhSaIhEERKSB_IiSaIiEE";

struct Codecs {
    Decode decode = nullptr;
    Encode encode = nullptr;
    std::optional<std::string> error;
};

const Codecs& codecs() {
    static const Codecs loaded = [] {
        Codecs result;
        // Kept open for the life of the process: decoded pictures may hold its allocations.
        void* library = dlopen(VELTRIN_OPENCV_IMGCODECS, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* reason = dlerror();
            result.error = std::string(VELTRIN_OPENCV_IMGCODECS) + ": " + (reason ? reason : "cannot be loaded");
            return result;
        }
        result.decode = reinterpret_cast<Decode>(dlsym(library, decodeSymbol));
        result.encode = reinterpret_cast<Encode>(dlsym(library, encodeSymbol));
        if (!result.decode || !result.encode) {
            result.decode = nullptr;
            result.encode = nullptr;
            result.error = std::string(VELTRIN_OPENCV_IMGCODECS) + " lacks cv::imdecode or cv::imencode";
        }
        return result;
    }();
    return loaded;
}

}  // namespace

cv::Mat decode(const cv::Mat& encoded, int flags) {
    const Codecs& c = codecs();
    if (!c.decode || encoded.empty()) return {};
    try {
        return c.decode(encoded, flags);
    } catch (const cv::Exception&) {
        return {};
    }
}

std::vector<uint8_t> encode(const std::string& extension, const cv::Mat& picture, const std::vector<int>& parameters) {
    const Codecs& c = codecs();
    std::vector<uint8_t> encoded;
    if (!c.encode || picture.empty()) return encoded;
    try {
        if (!c.encode(extension, picture, encoded, parameters)) encoded.clear();
    } catch (const std::exception&) {
        encoded.clear();  // the encoder could not be made or ran out of memory
    }
    return encoded;
}

cv::Mat read(const std::filesystem::path& file, int flags) {
    const std::optional<std::string> bytes = readFile(file);
    if (!bytes || bytes->empty() || bytes->size() > size_t(INT_MAX)) return {};
    return decode(cv::Mat(1, int(bytes->size()), CV_8U, const_cast<char*>(bytes->data())), flags);
}

std::optional<std::string> loadError() { return codecs().error; }

}  // namespace veltrin::PictureCodecs
