#include "matte/ModelPersonSegmenter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "base/Parallel.h"
#include "base/PixelBufferPool.h"
#include "base/SystemLog.h"
#include "matte/FastConvolutions.h"
#include "matte/InferenceLanes.h"
#include "matte/LabelledInstances.h"
#include "matte/ModelRuntime.h"
#include "matte/NetworkChecks.h"
#include "matte/OpenCvLoops.h"
#include "matte/SegmentationViews.h"
#include "matte/ViewMotion.h"

namespace veltrin {

namespace {

/// Connected regions below this share of the mask are no instance of their own.
constexpr double instanceMinFraction = 0.001;

/// How far a picture smaller than the asked long side is enlarged for its views.
constexpr double maximumEnlargement = 1.5;

}  // namespace

std::pair<int, int> segmentationWorkingSize(int frameWidth, int frameHeight, int longSide) {
    const int longest = std::max(frameWidth, frameHeight);
    if (longest <= longSide) return {frameWidth, frameHeight};
    const double scale = double(longSide) / double(longest);
    return {std::max(1, int(std::lround(frameWidth * scale))), std::max(1, int(std::lround(frameHeight * scale)))};
}

// Measured on the street clip (720p; people kept / share of the keyed area outside them),
// the composite engine around the segmenter over the whole clip, held views carried with
// the picture and the last mask blended where the picture moved it. From 1280 down, 1600's
// finer 4 × 2 grid, whose views show the people of a street larger, keys far less pavement
// than 1280's 3 × 2 grid, and at fewer views a frame: at 1280 in 3 turns with the whole
// view 58 % / 5.3 % (1280's grid, every view each frame: 51 % / 10.0 % at 7 views); in 4
// turns, 2.25 views a frame, 55 % / 5.7 % at 1024 and 54 % / 5.6 % at 768 (1280's grid:
// 48 % / 10.9 % at 4 views, 44 % / 12.6 % at 1.75). At 512, one view a frame, 46 % / 8.7 %
// with the stalest grid view run first (in a fixed round 44 % / 10.9 %; 1280's grid 40 % /
// 17.4 %). But around a person near the camera, as a stage's performers are, 1600's views
// each see a part of the body and key the sky and the stands beside it (17 % and 32 % of
// them on the photograph of the footballer, where 1280's grid keys none): then the steps
// from 1280 down run 1280's grid.
ModelPersonSegmenter::ViewPlan ModelPersonSegmenter::viewPlan(int longSide, bool personNear) {
    if (longSide <= 0 || longSide > 1280) return {longSide, 1, false};
    if (personNear) {
        if (longSide >= 1280) return {1280, 1, false};
        if (longSide >= 1024) return {1280, 2, false};
        if (longSide >= 768) return {1280, 4, true};
        return {1280, ViewPlan::oneViewAFrame, true};
    }
    if (longSide >= 1280) return {1600, 3, true};
    if (longSide >= 768) return {1600, 4, true};
    return {1600, ViewPlan::oneViewAFrame, true};
}

namespace {

/// The longest run of keyed pixels down any column of `mask`, as a share of its height.
/// `runs` holds two counts per column: the run down to the current row, the longest yet.
double tallestKeyedShare(const PixelBuffer& mask, std::vector<int>& runs) {
    const int width = mask.width();
    if (width < 1 || mask.height() < 1) return 0.0;
    runs.assign(2 * size_t(width), 0);
    int* run = runs.data();
    int* longest = run + width;
    for (int y = 0; y < mask.height(); ++y) {
        const uint8_t* row = mask.row(y);
        // Without branches, so that the compiler takes many columns at once.
        for (int x = 0; x < width; ++x) {
            run[x] = (run[x] + 1) * int(row[x] >= 128);
            longest[x] = std::max(longest[x], run[x]);
        }
    }
    return double(*std::max_element(longest, longest + width)) / double(mask.height());
}

}  // namespace

struct ModelPersonSegmenter::Network {
    cv::dnn::Net net;
    int width = 0;
    int height = 0;
    std::filesystem::path file;
    cv::Mat small;   // the frame at the model's size, BGRA
    cv::Mat input;   // [1, 3, H, W] RGB 0..1
};

namespace {

std::unique_ptr<ModelPersonSegmenter::Network> loadNetwork(const std::filesystem::path& file, std::string* error);

}  // namespace

/// The loaded copies of one model file, shared by every segmenter of the process. OpenCV
/// runs one network on one thread at a time, so a forward pass borrows a copy for its views
/// and gives it back; a copy is loaded only when every loaded one is busy. The copies thus
/// number the forward passes that ever ran at once in the whole process (at most its
/// inference lanes, matte/InferenceLanes.h), not the bands of every channel. [[thread_safe]]
class ModelPersonSegmenter::NetworkPool : public std::enable_shared_from_this<NetworkPool> {
public:
    using Lease = std::unique_ptr<Network, std::function<void(Network*)>>;

    /// The process's pool of `file`: the one in use, or a new one holding a first copy.
    /// Null (and `error` set) when the file does not load.
    static std::shared_ptr<NetworkPool> open(const std::filesystem::path& file, std::string* error) {
        static std::mutex registryLock;
        static std::map<std::filesystem::path, std::weak_ptr<NetworkPool>> registry;
        std::lock_guard guard(registryLock);
        auto& entry = registry[file];
        if (auto pool = entry.lock()) return pool;
        auto first = loadNetwork(file, error);
        if (!first) return nullptr;
        auto pool = std::shared_ptr<NetworkPool>(new NetworkPool(file, first->width, first->height));
        pool->m_idle.push_back(std::move(first));
        pool->m_loaded = 1;
        entry = pool;
        return pool;
    }

    /// An idle copy, or a freshly loaded one; throws cv::Exception when loading fails. The
    /// lease holds the pool, so the copy comes home even when its segmenter went first.
    Lease borrow() {
        std::unique_ptr<Network> network;
        {
            std::lock_guard guard(m_lock);
            if (!m_idle.empty()) {
                network = std::move(m_idle.back());
                m_idle.pop_back();
            }
        }
        if (!network) {
            std::string error;
            network = loadNetwork(m_file, &error);
            if (!network) CV_Error(cv::Error::StsError, error);
            std::lock_guard guard(m_lock);
            ++m_loaded;
        }
        return Lease(network.release(), [pool = shared_from_this()](Network* done) {
            std::lock_guard guard(pool->m_lock);
            pool->m_idle.emplace_back(done);
        });
    }

    int width() const { return m_width; }
    int height() const { return m_height; }
    int loadedCopies() const {
        std::lock_guard guard(m_lock);
        return m_loaded;
    }

private:
    NetworkPool(std::filesystem::path file, int width, int height)
        : m_file(std::move(file)), m_width(width), m_height(height) {}

    const std::filesystem::path m_file;
    const int m_width;
    const int m_height;
    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<Network>> m_idle;
    int m_loaded = 0;
};

struct ModelPersonSegmenter::Views {
    ViewLayout layout;
    ViewMerge merge;
    ViewMotion motion;  // carries the held views with the picture
    std::vector<float> outputs;       // one model-sized probability per view
    std::vector<int> run;             // the views this frame runs
    std::vector<std::string> errors;  // one per band; empty when it ran clean
    // What the outputs of the views not run this frame belong to: the last frame's layout,
    // for the picture size, model and grid below (0 × 0: nothing to hold).
    int heldWidth = 0, heldHeight = 0, heldModelWidth = 0, heldColumns = 0, heldRows = 0;
    int turn = 0;  // the turn of the rotation the last frame ran
    // A person stood near the camera within the last frames; so assumed until frames show
    // none, that the first frames of a show never key the sky around a performer.
    bool personNear = true;
    int framesWithoutNearPerson = 0;
    std::vector<int> keyedRuns;      // per mask column, tallestKeyedShare's counts
    std::vector<int> waited;         // per view: frames since it last ran
    std::vector<double> movedSince;  // per view: how far its content moved since, on average
    // What the last plan line said (none yet: a long side of -1).
    int loggedLongSide = -1, loggedColumns = 0, loggedRows = 0, loggedTurns = 0;
    bool loggedWholeTakesTurn = false;
    std::unique_ptr<PixelBufferPool> masks;
};

namespace {

/// How many frames of waiting weigh as much as a picture pixel of motion, on average over a
/// view, since the view last ran.
constexpr double framesPerPixelMoved = 10.0;

/// The grid view to run when one runs a frame: the one whose held output has gone stalest,
/// by the frames it waited and how far its content moved meanwhile, so that the views over
/// walkers come round more often than those over an empty lawn. A view that waited two
/// rounds runs before any other, so that a person stepping into a still part of the
/// picture is seen within two rounds at most.
int stalestGridView(const ModelPersonSegmenter::Views& views) {
    const int count = int(views.waited.size());
    int best = 1;
    double bestScore = -1.0;
    for (int view = 1; view < count; ++view) {
        const int waited = views.waited[size_t(view)];
        double score = double(waited) + framesPerPixelMoved * views.movedSince[size_t(view)];
        if (waited >= 2 * count) score = 1e12 + double(waited);
        if (score > bestScore) {
            best = view;
            bestScore = score;
        }
    }
    return best;
}

}  // namespace

std::unique_ptr<ModelPersonSegmenter> ModelPersonSegmenter::load(const std::filesystem::path& folder) {
    OpenCvLoops::install();
    std::string error;
    auto square = NetworkPool::open(folder / squareFileName, &error);
    if (!square) {
        SystemLog::write("không nạp được model tách người " + (folder / squareFileName).string() + ": " + error);
        return nullptr;
    }
    std::shared_ptr<NetworkPool> landscape;
    if (std::filesystem::exists(folder / landscapeFileName)) {
        landscape = NetworkPool::open(folder / landscapeFileName, &error);
        if (!landscape) SystemLog::write("bỏ qua model tách người ngang: " + error);
    }
    return std::unique_ptr<ModelPersonSegmenter>(new ModelPersonSegmenter(std::move(square), std::move(landscape)));
}

ModelPersonSegmenter::ModelPersonSegmenter(std::shared_ptr<NetworkPool> square, std::shared_ptr<NetworkPool> landscape)
    : m_square(std::move(square)), m_landscape(std::move(landscape)), m_views(std::make_unique<Views>()) {}

ModelPersonSegmenter::~ModelPersonSegmenter() = default;

ModelPersonSegmenter::NetworkPool& ModelPersonSegmenter::network() const {
    return (m_quality == SegmentationQuality::fast && m_landscape) ? *m_landscape : *m_square;
}

std::pair<int, int> ModelPersonSegmenter::inputSize() const { return {network().width(), network().height()}; }

const std::vector<int>& ModelPersonSegmenter::lastRunViews() const { return m_views->run; }

int ModelPersonSegmenter::loadedNetworkCopies() const {
    return m_square->loadedCopies() + (m_landscape ? m_landscape->loadedCopies() : 0);
}

namespace {

std::unique_ptr<ModelPersonSegmenter::Network> loadNetwork(const std::filesystem::path& file, std::string* error) {
    const FastConvolutions::Scope fastConvolutions;  // OpenCV makes the layers on reading and in the trial run
    if (!std::filesystem::is_regular_file(file)) {
        *error = "không có tệp";
        return nullptr;
    }
    auto network = std::make_unique<ModelPersonSegmenter::Network>();
    network->file = file;
    try {
        // OpenCV fixes the input's shape at import; the file says which it is.
        const ModelDescription description = ModelRuntime::describeOnnx(file);
        if (description.inputs.size() != 1 || description.inputs[0].shape.size() != 4 ||
            description.inputs[0].shape[0] != 1 || description.inputs[0].shape[1] != 3 ||
            !description.inputs[0].isStatic()) {
            *error = "đầu vào không phải ảnh RGB [1, 3, H, W]";
            return nullptr;
        }
        network->height = int(description.inputs[0].shape[2]);
        network->width = int(description.inputs[0].shape[3]);
        network->net = cv::dnn::readNetFromONNX(file.string());
        network->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        network->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        const int shape[] = {1, 3, network->height, network->width};
        network->input.create(4, shape, CV_32F);
        // Refused before use: a model too large for working memory, or one whose trial
        // frame fails or gives no mask of the input's size (every frame would).
        if (auto problem = NetworkChecks::workingSizeProblem(network->net, {{1, 3, network->height, network->width}})) {
            *error = *problem;
            return nullptr;
        }
        network->input.setTo(0.0f);
        network->net.setInput(network->input);
        if (network->net.forward().total() != size_t(network->width) * size_t(network->height)) {
            *error = "model trả về kích thước sai ở khung thử";
            return nullptr;
        }
    } catch (const ModelRuntimeError& exception) {
        *error = exception.detail();
        return nullptr;
    } catch (const cv::Exception& exception) {
        *error = exception.what();
        return nullptr;
    }
    if (network->width <= 0 || network->height <= 0) {
        *error = "kích thước đầu vào không cố định";
        return nullptr;
    }
    return network;
}

/// Fills the [1, 3, H, W] planes from a BGRA picture of the model's size: RGB order, 0..1.
void fillInput(const cv::Mat& bgra, cv::Mat& input) {
    const int height = bgra.rows;
    const int width = bgra.cols;
    const size_t plane = size_t(width) * size_t(height);
    float* red = input.ptr<float>();
    float* green = red + plane;
    float* blue = green + plane;
    constexpr float scale = 1.0f / 255.0f;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = bgra.ptr<uint8_t>(y);
        const size_t at = size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x) {
            blue[at + x] = float(row[4 * x + 0]) * scale;
            green[at + x] = float(row[4 * x + 1]) * scale;
            red[at + x] = float(row[4 * x + 2]) * scale;
        }
    }
}

}  // namespace

namespace {

/// A view's picture pixels through the network: its probability, model-sized, into `out`.
void runView(ModelPersonSegmenter::Network& model, const cv::Mat& picture, const ViewRect& rect, float* out) {
    const cv::Mat view = picture(cv::Rect(rect.x, rect.y, rect.width, rect.height));
    cv::resize(view, model.small, cv::Size(model.width, model.height), 0, 0, cv::INTER_LINEAR);
    fillInput(model.small, model.input);
    model.net.setInput(model.input);
    const cv::Mat output = model.net.forward();
    const size_t count = size_t(model.width) * size_t(model.height);
    if (output.total() != count || output.type() != CV_32F) CV_Error(cv::Error::StsBadSize, "model trả về kích thước sai");
    std::copy_n(output.ptr<float>(), count, out);
}

}  // namespace

// One line whenever the views of an asked long side change (a step of the engine, another
// frame size), beside the engine's own line for the step.
void ModelPersonSegmenter::logPlan(int longSide, bool wholeTakesTurn, int turns) {
    Views& views = *m_views;
    const ViewLayout& layout = views.layout;
    if (views.loggedLongSide == longSide && views.loggedWholeTakesTurn == wholeTakesTurn && views.loggedTurns == turns &&
        views.loggedColumns == layout.columns && views.loggedRows == layout.rows) {
        return;
    }
    views.loggedLongSide = longSide;
    views.loggedWholeTakesTurn = wholeTakesTurn;
    views.loggedTurns = turns;
    views.loggedColumns = layout.columns;
    views.loggedRows = layout.rows;
    std::string text = std::string(title) + ": ở " + std::to_string(longSide) + "px ";
    if (!layout.isGrid()) {
        text += "một góc toàn cảnh";
    } else {
        const int grid = layout.columns * layout.rows;
        const double perFrame = wholeTakesTurn ? double(grid + 1) / double(turns) : 1.0 + double(grid) / double(turns);
        char perFrameText[32];
        std::snprintf(perFrameText, sizeof perFrameText, "%g", perFrame);
        text += "lưới " + std::to_string(layout.columns) + "×" + std::to_string(layout.rows);
        if (turns > 1) text += " theo " + std::to_string(turns) + " lượt";
        text += wholeTakesTurn ? " kể cả toàn cảnh" : " và toàn cảnh";
        text += ", " + std::string(perFrameText) + " góc mỗi khung";
    }
    SystemLog::write(text);
}

Segmentation ModelPersonSegmenter::segment(const PixelBuffer& frame, const SegmentationRequest& request) {
    Segmentation result;
    if (frame.format() != PixelFormat::bgra) {
        result.error = "khung hình không phải BGRA (" + fourCCString(frame.format()) + ")";
        return result;
    }
    if (!request.person && !request.instances) return result;
    NetworkPool& model = network();
    const int modelWidth = model.width(), modelHeight = model.height();
    Views& views = *m_views;
    try {
        const cv::Mat bgra(frame.height(), frame.width(), CV_8UC4, const_cast<uint8_t*>(frame.data()),
                           frame.bytesPerRow());
        // One view resolves up to twice the model's size at the plan's long side; a grid
        // covers more. A small picture is resolved at up to 1.5 times its own size: the model finds
        // people more surely a little enlarged, but views enlarged further show it no more
        // than texture, which it takes for crowds. A plan's finer grid scales on top of that:
        // the same views cut from a smaller picture.
        const ViewPlan plan = viewPlan(request.resolveLongSide, views.personNear);
        const double scale = request.resolveLongSide > 0
                                 ? std::min(maximumEnlargement, double(request.resolveLongSide) /
                                                                    double(std::max(frame.width(), frame.height()))) *
                                       double(plan.gridLongSide) / double(request.resolveLongSide)
                                 : 0.0;
        const int reachWidth = scale > 0.0 ? std::max(1, int(std::lround(2 * modelWidth / scale))) : frame.width();
        const int reachHeight = scale > 0.0 ? std::max(1, int(std::lround(2 * modelHeight / scale))) : frame.height();
        ViewLayout::plan(frame.width(), frame.height(), reachWidth, reachHeight, views.layout);
        const int count = views.layout.count();
        if (count == 0) {
            result.error = "khung hình rỗng";
            return result;
        }
        const size_t perView = size_t(modelWidth) * size_t(modelHeight);
        views.outputs.resize(size_t(count) * perView);

        // In turns: each frame runs one turn of the views, the rest held from the frames
        // before, and never more turns than views to share them, so every frame runs one at
        // least. Only outputs of this very layout can be held: the first frame of a layout
        // runs every view.
        const int turns = std::clamp(plan.gridTurns, 1, std::max(1, plan.wholeTakesTurn ? count : count - 1));
        const bool holding = turns > 1 && views.layout.isGrid() && views.heldWidth == frame.width() &&
                             views.heldHeight == frame.height() && views.heldModelWidth == modelWidth &&
                             views.heldColumns == views.layout.columns && views.heldRows == views.layout.rows;
        views.turn = holding ? (views.turn + 1) % turns : 0;
        logPlan(request.resolveLongSide, plan.wholeTakesTurn, turns);
        const bool followed = (turns > 1 && views.layout.isGrid()) || request.motion;
        // Every frame of a rotation is followed, so that the next one knows its motion.
        const bool moving = followed && views.motion.follow(bgra, count) && holding;
        if (!followed) views.motion.forget();
        if (int(views.waited.size()) != count) {
            views.waited.assign(size_t(count), 0);
            views.movedSince.assign(size_t(count), 0.0);
        }
        views.run.clear();
        // At one view a frame the whole view keeps its turn and the grid views come round
        // by staleness; otherwise in order, and how far held views moved is not needed.
        const bool stalestFirst = plan.wholeTakesTurn && turns >= count && count > 2;
        if (holding && stalestFirst && views.turn != 0) {
            views.run.push_back(stalestGridView(views));
        } else {
            for (int view = 0; view < count; ++view) {
                const bool inTurn = plan.wholeTakesTurn ? view % turns == views.turn
                                                        : view == 0 || (view - 1) % turns == views.turn;
                if (!holding || inTurn) views.run.push_back(view);
            }
        }
        views.heldWidth = 0;  // until this frame's outputs are all in
        for (int view = 0, next = 0; view < count; ++view) {
            if (next < int(views.run.size()) && views.run[size_t(next)] == view) {
                ++next;
                views.waited[size_t(view)] = 0;
                views.movedSince[size_t(view)] = 0.0;
                if (followed) views.motion.ranNow(view);
            } else {
                ++views.waited[size_t(view)];
                if (moving) {
                    const ViewRect& rect = views.layout.views[size_t(view)];
                    if (stalestFirst) views.movedSince[size_t(view)] += views.motion.movement(rect);
                    views.motion.carry(view, rect, modelWidth, modelHeight);
                }
            }
        }

        const auto forwardStart = std::chrono::steady_clock::now();
        // Views, not layers, share the cores: each band runs its views one after the other on
        // a network copy of its own, its layers inline. Spread over the pool, the layers of so
        // small a network took nearly twice the CPU (workers waiting on one another's layers:
        // 20 ms of CPU on 4 threads against 11 on one, a 512 view of a 1080p frame on a busy
        // machine) for a mask barely sooner, and that CPU is what other channels and programs
        // lack. The pool gives each busy caller its share of the cores: with eight channels
        // each runs its views on its own thread. The bands are the lanes this call gets, so
        // that only this thread ever waits for one, never a worker other loops want.
        {
            const InferenceLanes::Lease lanes =
                InferenceLanes::shared().take(bandCount(int(views.run.size()), int(views.run.size())));
            const int bands = lanes.count();
            views.errors.resize(size_t(bands));
            for (std::string& error : views.errors) error.clear();
            parallelFor(bands, [&](int band) {
                const InlineLoops layersInline;
                try {
                    const auto network = model.borrow();
                    for (size_t at = size_t(band); at < views.run.size(); at += size_t(bands)) {
                        const int view = views.run[at];
                        runView(*network, bgra, views.layout.views[size_t(view)],
                                views.outputs.data() + size_t(view) * perView);
                    }
                } catch (const cv::Exception& exception) {
                    views.errors[size_t(band)] = exception.what();
                }
            });
        }
        for (const std::string& error : views.errors) {
            if (!error.empty()) CV_Error(cv::Error::StsError, error);
        }
        m_lastForwardMilliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - forwardStart).count();
        m_lastViewCount = int(views.run.size());
        if (turns > 1 && views.layout.isGrid()) {
            views.heldWidth = frame.width();
            views.heldHeight = frame.height();
            views.heldModelWidth = modelWidth;
            views.heldColumns = views.layout.columns;
            views.heldRows = views.layout.rows;
        }

        // The mask at the views' resolution: the model's size once per column (or row).
        const int longSide = std::max(views.layout.columns * modelWidth, views.layout.rows * modelHeight);
        const auto [width, height] = segmentationWorkingSize(frame.width(), frame.height(),
                                                             views.layout.isGrid() ? longSide : std::max(modelWidth, modelHeight));
        if (!views.masks || views.masks->width() != width || views.masks->height() != height) {
            views.masks = std::make_unique<PixelBufferPool>(width, height, PixelFormat::oneComponent8);
        }
        auto mask = views.masks->acquire();
        if (!mask) {
            result.error = "không cấp được mặt nạ";
            return result;
        }
        views.merge.begin(views.layout, width, height);
        for (int view = 0; view < count; ++view) {
            views.merge.add(view, views.outputs.data() + size_t(view) * perView, modelWidth, modelHeight,
                            views.motion.origins(view));
        }
        views.merge.finish(*mask);
        if (tallestKeyedShare(*mask, views.keyedRuns) >= nearPersonHeight) {
            views.personNear = true;
            views.framesWithoutNearPerson = 0;
        } else if (views.personNear && ++views.framesWithoutNearPerson >= framesToForgetNearPerson) {
            views.personNear = false;
        }
        // The model knows people only: its instances are the person's connected regions, and
        // it has no foreground objects to offer (an observation without instances).
        if (request.instances == InstanceSubject::people) {
            result.instances = LabelledInstances::fromMask(*mask, instanceMinFraction, false, frame.width(),
                                                           frame.height());
        }
        if (request.person) result.personMask = std::move(mask);
        if (request.motion) result.motion = views.motion.motion();
    } catch (const cv::Exception& exception) {
        result = Segmentation{};
        result.error = exception.what();
    }
    return result;
}

}  // namespace veltrin
