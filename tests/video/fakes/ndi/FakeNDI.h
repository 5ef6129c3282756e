#pragma once
// Test access to the NDI test runtimes: their folders, loading the whole one into this
// process, its controls, and running a loading scenario in a fresh process.
//
// Loading happens once per process. Tests that need the loopback call FakeNDI::load(), which
// points NDI_RUNTIME_DIR_V6 at the whole runtime before the first load; tests of how loading
// fails or chooses run inside EXPECT_IN_FRESH_PROCESS, where nothing has loaded yet.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "FakeNDIControl.h"
#include "video/NDIBridge.h"

namespace veltrin::test {

class FakeNDI {
    void* m_library;  // never closed: the bridge keeps the runtime for the process; first, as the controls bind from it

public:
    static std::string folder(const char* variant) { return std::string(VELTRIN_FAKE_NDI_DIR) + "/" + variant; }

    /// The whole runtime, loaded into this process (once), with its records cleared.
    static FakeNDI& load() {
        static FakeNDI* instance = [] {
            ::setenv("NDI_RUNTIME_DIR_V6", folder("whole").c_str(), 1);
            if (!ndb_load()) {
                ADD_FAILURE() << "test runtime did not load: " << (ndb_last_error() ? ndb_last_error() : "?");
                std::abort();
            }
            return new FakeNDI(ndb_loaded_path());
        }();
        instance->reset();
        return *instance;
    }

    /// Controls of the runtime the bridge loaded from `path`.
    explicit FakeNDI(const char* path) : m_library(dlopen(path, RTLD_NOW | RTLD_NOLOAD)) {
        if (!m_library) std::abort();
    }

    template <class Fn> Fn* control(const char* name) const {
        auto* fn = reinterpret_cast<Fn*>(dlsym(m_library, name));
        if (!fn) std::abort();
        return fn;
    }

#define VELTRIN_FAKE_NDI_CONTROL(name) decltype(&::fakendi_##name) name = control<decltype(::fakendi_##name)>("fakendi_" #name)
    VELTRIN_FAKE_NDI_CONTROL(reset);
    VELTRIN_FAKE_NDI_CONTROL(refuse_creates);
    VELTRIN_FAKE_NDI_CONTROL(override_connections);
    VELTRIN_FAKE_NDI_CONTROL(set_sources);
    VELTRIN_FAKE_NDI_CONTROL(find_waits);
    VELTRIN_FAKE_NDI_CONTROL(last_find_timeout);
    VELTRIN_FAKE_NDI_CONTROL(inject_frame);
    VELTRIN_FAKE_NDI_CONTROL(inject_frame_fourcc);
    VELTRIN_FAKE_NDI_CONTROL(hang_captures);
    VELTRIN_FAKE_NDI_CONTROL(hanging_captures);
    VELTRIN_FAKE_NDI_CONTROL(wait_hanging);
    VELTRIN_FAKE_NDI_CONTROL(inject_status_change);
    VELTRIN_FAKE_NDI_CONTROL(captures);
    VELTRIN_FAKE_NDI_CONTROL(last_capture_timeout);
    VELTRIN_FAKE_NDI_CONTROL(wait_captures);
    VELTRIN_FAKE_NDI_CONTROL(outstanding_frames);
    VELTRIN_FAKE_NDI_CONTROL(bad_frees);
    VELTRIN_FAKE_NDI_CONTROL(live_receivers);
    VELTRIN_FAKE_NDI_CONTROL(last_receiver_settings);
    VELTRIN_FAKE_NDI_CONTROL(send_count);
    VELTRIN_FAKE_NDI_CONTROL(send_record);
    VELTRIN_FAKE_NDI_CONTROL(send_bytes);
    VELTRIN_FAKE_NDI_CONTROL(live_senders);
    VELTRIN_FAKE_NDI_CONTROL(last_sender_clocked);
    VELTRIN_FAKE_NDI_CONTROL(last_connections_timeout);
#undef VELTRIN_FAKE_NDI_CONTROL

    FakeNDISend send(int index) const {
        FakeNDISend record{};
        EXPECT_TRUE(send_record(index, &record)) << "no send " << index;
        return record;
    }
};

}  // namespace veltrin::test

namespace veltrin::test {

/// Runs `body` and ends the process: 0 when no expectation failed, else 1.
template <class Body> [[noreturn]] void runAndExit(const Body& body) {
    body();
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace veltrin::test

/// Runs the statements given in a new process of this test binary, in which the NDI runtime
/// has not been looked for yet; fails when any expectation inside fails.
#define EXPECT_IN_FRESH_PROCESS(...)                                                       \
    do {                                                                                   \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                    \
        EXPECT_EXIT((::veltrin::test::runAndExit([&] { __VA_ARGS__; })),                    \
                    ::testing::ExitedWithCode(0), "");                                     \
    } while (0)
