#pragma once
// A scripted PersonSegmenter. The test fills a Script (outcomes in order, a fallback,
// whether an accelerator is offered, a hook run inside every segment() call) and hands
// FakePersonSegmenter::factory(script) to the code under test; every segmenter that
// factory makes shares the script and records its calls there. [[thread_safe]]

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "matte/PersonSegmenter.h"

namespace veltrin::test {

/// Instance masks made of one fixed 'L008' mask per instance (all of one size), at the
/// working size and scaled to the frame; a union is the per-pixel maximum.
class FakeInstanceMasks final : public InstanceMasks {
public:
    FakeInstanceMasks(std::map<int, PixelBufferRef> masks, std::map<int, PixelBufferRef> scaled)
        : m_masks(std::move(masks)), m_scaled(std::move(scaled)) {}

    std::set<int> allInstances() const override {
        std::set<int> all;
        for (const auto& entry : m_masks) all.insert(entry.first);
        return all;
    }
    PixelBufferRef mask(const std::set<int>& instances) const override { return unite(m_masks, instances); }
    PixelBufferRef scaledMask(const std::set<int>& instances) const override { return unite(m_scaled, instances); }

private:
    static PixelBufferRef unite(const std::map<int, PixelBufferRef>& masks, const std::set<int>& chosen) {
        if (masks.empty()) return nullptr;
        const PixelBuffer& first = *masks.begin()->second;
        auto out = PixelBuffer::create(first.width(), first.height(), PixelFormat::oneComponent8);
        for (int index : chosen) {
            auto found = masks.find(index);
            if (found == masks.end() || !out) return nullptr;
            for (int y = 0; y < out->height(); ++y) {
                const uint8_t* source = found->second->row(y);
                uint8_t* destination = out->row(y);
                for (int x = 0; x < out->width(); ++x) destination[x] = std::max(destination[x], source[x]);
            }
        }
        return out;
    }

    std::map<int, PixelBufferRef> m_masks;
    std::map<int, PixelBufferRef> m_scaled;
};

class FakePersonSegmenter final : public PersonSegmenter {
public:
    struct Call {
        int segmenter = 0;  ///< which segmenter was asked, in the order the factory made them
        const PixelBuffer* frame = nullptr;
        int width = 0;
        int height = 0;
        PixelFormat format = PixelFormat::bgra;
        bool black = false;  ///< every byte of the frame was 0
        SegmentationQuality quality = SegmentationQuality::balanced;
        SegmentationRequest request;
        std::thread::id thread;
    };

    class Script {
    public:
        /// The outcome of the next call not yet scripted; later calls get the fallback.
        void push(Segmentation outcome) {
            std::lock_guard guard(m_lock);
            m_outcomes.push_back(std::move(outcome));
        }
        void setFallback(Segmentation outcome) {
            std::lock_guard guard(m_lock);
            m_fallback = std::move(outcome);
        }
        void setAcceleratorAvailable(bool available) {
            std::lock_guard guard(m_lock);
            m_acceleratorAvailable = available;
        }
        /// Runs inside segment(), on the caller's thread (for example to advance a clock).
        void setOnSegment(std::function<void()> hook) {
            std::lock_guard guard(m_lock);
            m_onSegment = std::move(hook);
        }
        /// The factory hands out nothing: no backend is available.
        void setUnavailable(bool unavailable) {
            std::lock_guard guard(m_lock);
            m_unavailable = unavailable;
        }

        std::vector<Call> calls() const {
            std::lock_guard guard(m_lock);
            return m_calls;
        }
        int created() const {
            std::lock_guard guard(m_lock);
            return m_created;
        }
        /// Which segmenters were asked to prefer an accelerator, in order.
        std::vector<int> acceleratorRequests() const {
            std::lock_guard guard(m_lock);
            return m_acceleratorRequests;
        }

    private:
        friend class FakePersonSegmenter;
        mutable std::mutex m_lock;
        std::deque<Segmentation> m_outcomes;
        Segmentation m_fallback;
        bool m_acceleratorAvailable = false;
        bool m_unavailable = false;
        std::function<void()> m_onSegment;
        std::vector<Call> m_calls;
        int m_created = 0;
        std::vector<int> m_acceleratorRequests;
    };

    static PersonSegmenter::Factory factory(std::shared_ptr<Script> script) {
        return [script]() -> std::unique_ptr<PersonSegmenter> {
            std::lock_guard guard(script->m_lock);
            if (script->m_unavailable) return nullptr;
            return std::unique_ptr<PersonSegmenter>(new FakePersonSegmenter(script, script->m_created++));
        };
    }

    std::string backendName() const override { return "Fake"; }
    SegmentationQuality quality() const override { return m_quality; }
    void setQuality(SegmentationQuality quality) override { m_quality = quality; }

    bool preferAccelerator() override {
        std::lock_guard guard(m_script->m_lock);
        m_script->m_acceleratorRequests.push_back(m_index);
        return m_script->m_acceleratorAvailable;
    }

    Segmentation segment(const PixelBuffer& frame, const SegmentationRequest& request) override {
        Call call;
        call.segmenter = m_index;
        call.frame = &frame;
        call.width = frame.width();
        call.height = frame.height();
        call.format = frame.format();
        call.black = isBlack(frame);
        call.quality = m_quality;
        call.request = request;
        call.thread = std::this_thread::get_id();
        std::function<void()> hook;
        Segmentation outcome;
        {
            std::lock_guard guard(m_script->m_lock);
            m_script->m_calls.push_back(call);
            hook = m_script->m_onSegment;
            if (!m_script->m_outcomes.empty()) {
                outcome = std::move(m_script->m_outcomes.front());
                m_script->m_outcomes.pop_front();
            } else {
                outcome = m_script->m_fallback;
            }
        }
        if (hook) hook();
        return outcome;
    }

private:
    FakePersonSegmenter(std::shared_ptr<Script> script, int index) : m_script(std::move(script)), m_index(index) {}

    static bool isBlack(const PixelBuffer& frame) {
        const size_t rowBytes = size_t(frame.width()) * frame.bytesPerElement();
        for (int y = 0; y < frame.height(); ++y) {
            const uint8_t* row = frame.row(y);
            if (std::any_of(row, row + rowBytes, [](uint8_t v) { return v != 0; })) return false;
        }
        return true;
    }

    std::shared_ptr<Script> m_script;
    int m_index;
    SegmentationQuality m_quality = SegmentationQuality::balanced;
};

}  // namespace veltrin::test
