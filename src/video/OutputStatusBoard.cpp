#include "video/OutputStatusBoard.h"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/Clock.h"
#include "base/FileIO.h"
#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "base/Utf8.h"
#include "settings/SettingsStore.h"

namespace veltrin {

namespace {

constexpr double firstWriteDelay = 0.2;
constexpr double writeInterval = 1.0;
constexpr double staleAfter = 3.0;
// Refused names are remembered only to log each once; a bound keeps a stream of distinct
// bad names from growing the set.
constexpr size_t refusedNamesLogged = 64;

double finiteOrZero(double value) { return std::isfinite(value) ? value : 0.0; }

}  // namespace

struct OutputStatusBoard::State {
    explicit State(Environment environment) : env(std::move(environment)) {}

    const Environment env;
    std::mutex lock;  // guards entries, seen, timer and refusedNames
    std::map<std::string, Entry> entries;
    std::map<std::string, double> seen;
    TimerHandle timer;
    bool timerStarted = false;
    std::set<std::string> refusedNames;

    void write() {
        std::map<std::string, Entry> copy;
        {
            std::lock_guard guard(lock);
            const double now = env.clock->now();
            for (auto it = seen.begin(); it != seen.end();) {
                if (now - it->second > staleAfter) {
                    entries.erase(it->first);
                    it = seen.erase(it);
                } else {
                    ++it;
                }
            }
            copy = entries;
        }
        const std::string text = documentText(copy, env.wallClock());
        if (!writeFileAtomically(env.file(), text)) {
            // Silent by design: the previous file stays and the next tick tries again.
        }
    }
};

OutputStatusBoard& OutputStatusBoard::shared() {
    static OutputStatusBoard board(Environment{
        Clock::system(),
        std::make_shared<SerialQueue>("com.ordwell.veltrin.status"),
        [] { return SettingsStore::directory() / "outputs.json"; },
        [] {
            using namespace std::chrono;
            return duration<double>(system_clock::now().time_since_epoch()).count();
        },
    });
    return board;
}

OutputStatusBoard::OutputStatusBoard(Environment environment)
    : m_state(std::make_shared<State>(std::move(environment))) {}

OutputStatusBoard::~OutputStatusBoard() {
    std::lock_guard guard(m_state->lock);
    m_state->timer.cancel();
}

void OutputStatusBoard::update(const std::string& name, const Entry& entry) {
    State& state = *m_state;
    std::lock_guard guard(state.lock);
    if (!isValidUtf8(name)) {
        if (state.refusedNames.size() < refusedNamesLogged && state.refusedNames.insert(name).second) {
            SystemLog::write("bảng trạng thái output bỏ qua một tên không phải UTF-8");
        }
        return;
    }
    state.entries[name] = entry;
    state.seen[name] = state.env.clock->now();
    if (state.timerStarted) return;
    state.timerStarted = true;
    // The handlers hold the state weakly: a board destroyed while its timer is queued leaves
    // a handler that finds nothing to write.
    std::weak_ptr<State> weak = m_state;
    state.timer = state.env.queue->asyncAfter(firstWriteDelay, [weak] {
        auto strong = weak.lock();
        if (!strong) return;
        strong->write();
        std::lock_guard guard(strong->lock);
        if (strong->timer.isCancelled()) return;
        strong->timer = strong->env.queue->repeating(writeInterval, [weak] {
            if (auto state = weak.lock()) state->write();
        });
    });
}

std::string OutputStatusBoard::documentText(const std::map<std::string, Entry>& entries, double t) {
    // nlohmann's default object is a std::map: keys come out sorted at every level.
    nlohmann::json document = nlohmann::json::object();
    for (const auto& [name, entry] : entries) {
        document[name] = {
            {"fps", finiteOrZero(entry.fps)}, {"out", finiteOrZero(entry.out)},
            {"w", entry.width},               {"h", entry.height},
            {"matte", entry.matte ? 1 : 0},   {"t", finiteOrZero(t)},
        };
        if (entry.outputs.empty()) continue;
        nlohmann::json& outputs = document[name]["outputs"] = nlohmann::json::array();
        for (const OutputReport& output : entry.outputs) {
            nlohmann::json record = {{"kind", output.familyWord()},
                                     {"name", output.name},
                                     {"state", output.state.word()}};
            if (output.state.kind == OutputState::Kind::notSending) record["reason"] = output.state.reason;
            outputs.push_back(std::move(record));
        }
    }
    // Output names and reasons come from settings and runtimes: a byte that is not UTF-8 is
    // replaced rather than losing the whole file.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace veltrin
