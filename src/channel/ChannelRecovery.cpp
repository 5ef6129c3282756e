// The channel's recovery: the watchdog that notices a silent source, the mapping of failures
// to recovery states, reconnects with back-off, waiting for a held port or for camera
// permission, and the nudges that end a wait. Everything here runs on the work queue except
// the entry points that only queue onto it.

#include <algorithm>
#include <array>
#include <cmath>

#include "channel/Channel.h"
#include "video/ResolumeDetector.h"
#include "video/SourceError.h"

namespace veltrin {

namespace {

using Authorization = CameraProbe::Authorization;

// The order has to match the enumerators of PortTrigger: word() indexes this table by the enum
// value and portTrigger() turns a position back into one. A trigger added or moved in the enum
// needs the same change here.
constexpr std::array<std::string_view, 5> triggerWords{"poll", "appQuit", "resolumeQuit", "device", "manual"};

// The figure shown in cameraPermission: 1 while the question is still open, 2 for every other
// status. Callers deal with authorized first, since it would come out as 2 here; 0 is set
// elsewhere for no permission problem.
uint8_t permissionFigure(Authorization status) { return status == Authorization::notDetermined ? 1 : 2; }

const char* kindWord(SourceError::Kind kind) {
    switch (kind) {
        case SourceError::Kind::deviceNotFound: return "deviceNotFound";
        case SourceError::Kind::serverNotFound: return "serverNotFound";
        case SourceError::Kind::inUseByAnotherApp: return "inUseByAnotherApp";
        case SourceError::Kind::portHeld: return "portHeld";
        case SourceError::Kind::cameraNotAuthorized: return "cameraNotAuthorized";
        case SourceError::Kind::explained: return "explained";
        case SourceError::Kind::cannotAddInput: return "cannotAddInput";
        case SourceError::Kind::cannotAddOutput: return "cannotAddOutput";
        case SourceError::Kind::runtimeFailure: return "runtimeFailure";
        case SourceError::Kind::disconnected: return "disconnected";
        case SourceError::Kind::interrupted: return "interrupted";
        case SourceError::Kind::ndiUnavailable: return "ndiUnavailable";
        case SourceError::Kind::syphonUnavailable: return "syphonUnavailable";
        case SourceError::Kind::formatNotSupported: return "formatNotSupported";
    }
    return "unknown";
}

}  // namespace

std::string_view Channel::word(PortTrigger trigger) { return triggerWords[size_t(trigger)]; }

// The reverse of word(): an exact, case-sensitive match whose position becomes the enum value, so
// "resolumeQuit" at position 2 gives PortTrigger(2). An unlisted word gives nullopt.
std::optional<Channel::PortTrigger> Channel::portTrigger(std::string_view word) {
    const auto found = std::find(triggerWords.begin(), triggerWords.end(), word);
    if (found == triggerWords.end()) return std::nullopt;
    return PortTrigger(found - triggerWords.begin());
}

// Rethrows the stored exception to learn its type. The first matching handler wins, so the
// specific types stay ahead of std::exception. A portHeld error with the payload "Cam" reads
// "portHeld(Cam)"; an empty payload leaves out the brackets.
std::string Channel::diagnosticText(const std::exception_ptr& error) {
    if (!error) return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const SourceError& sourceError) {
        std::string text = kindWord(sourceError.kind());
        if (!sourceError.payload().empty()) text += "(" + sourceError.payload() + ")";
        return text;
    } catch (const SourceFailure& failure) {
        return failure.library() + " error " + std::to_string(failure.code()) + ": " + failure.text();
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return "unknown error";
    }
}

// The conditions are tested when the delay is over, not when it is queued. Several restarts may be
// pending at once: after a stop or a successful connection the late ones do nothing.
void Channel::restartLater(double delay) {
    onWorkQueueAfter(delay, [](Channel& self) {
        if (self.isWantedRunning() && !self.m_stats.connected) self.start();
    });
}

// The field is emptied before the registry is told, so a second call on the same failure path
// finds nothing and does not drop the source twice.
void Channel::dropSubscribedSource() {
    if (const auto source = std::exchange(m_subscribedSource, std::nullopt)) {
        m_registry.dropForReconnect(*source, m_id, dropSilence);
    }
}

// Cancelling first keeps a repeated call from leaving two timers. The timer holds only a weak
// pointer, so it does not keep the channel alive; a tick after the channel is gone does nothing.
void Channel::startWatchdog() {
    m_watchdog.cancel();
    m_watchdog = m_workQueue->repeating(watchdogInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->watchdogTick();
    });
}

void Channel::watchdogTick() {
    if (m_environment.clock->now() - m_lastFrameTime.load() <= silenceLimit) return;
    // A source still handing a frame out, or done with one lately, is alive: on a busy machine
    // a frame's handlers (this channel's or another's on the same source) can hold its thread
    // for seconds, and judging it silent then would close a playing source for everybody.
    if (m_subscribedSource && m_registry.isDelivering(*m_subscribedSource, silenceLimit)) return;
    // A port wait has its own poll; a reconnect of the watchdog's would only fight it.
    if (m_waitingForRelease) return;
    // The timer ends with the first silence it acts on, otherwise every further tick would start
    // another recovery. From here the delayed restarts and the polls carry on.
    m_watchdog.cancel();
    m_watchdog = TimerHandle();
    m_stats.connected = false;
    m_stats.fps = 0;
    if (m_subscribedSource && m_subscribedSource->kind == SourceKind::avfoundation &&
        m_cameraProbe->isPresent(*m_subscribedSource)) {
        // A camera that is attached but silent is held by another program or not permitted.
        const auto& camera = *m_subscribedSource;
        const auto kind = m_cameraProbe->authorization(camera) == Authorization::authorized
                              ? SourceError::Kind::portHeld
                              : SourceError::Kind::cameraNotAuthorized;
        // handleFailure publishes the state and picks the matching wait, so an attached camera
        // does not go through the back-off below.
        handleFailure(std::make_exception_ptr(SourceError(kind, camera.displayName)));
        return;
    }
    // attemptReconnect does not publish, so the lost connection has to be shown before it.
    publishStats();
    attemptReconnect();
}

// Sorts a failure into one of three ways: the permission wait, the port wait, or a timed
// reconnect. An exception that carries no SourceError has no kind, matches neither wait and ends
// in the reconnect.
void Channel::handleFailure(const std::exception_ptr& error) {
    const auto sourceError = veltrin::sourceError(error);
    const auto kind = sourceError ? std::optional(sourceError->kind()) : std::nullopt;
    if (kind == SourceError::Kind::cameraNotAuthorized) {
        enterWaitingForPermission(error);
        return;
    }
    m_stats.cameraPermission = 0;
    if (kind == SourceError::Kind::portHeld || kind == SourceError::Kind::inUseByAnotherApp) {
        enterWaitingForPort(error);
        return;
    }
    // Also ends a running port poll, which finds the flag down on its next round.
    m_waitingForRelease = false;
    m_stats.connected = false;
    m_stats.lastErrorText = describeSourceFailure(error);
    publishStats();
    diagnostics("[" + name() + "] source lost: " + diagnosticText(error) + ", reconnect in 1 s");
    // This delay comes before the one attemptReconnect picks, so the start happens after both have
    // passed.
    onWorkQueueAfter(failureRetryDelay, [](Channel& self) {
        if (self.isWantedRunning() && !self.m_stats.connected) self.attemptReconnect();
    });
}

void Channel::attemptReconnect() {
    const int attempt = ++m_reconnectAttempts;
    const auto source = settingsCopy().source;
    const bool network = source && (source->kind == SourceKind::ndi || source->kind == SourceKind::syphon);
    // Back-off doubles with the attempt: 2, 4, 8, then 16 s from the fourth on, each cut to
    // longestBackoff. Capping the exponent keeps a long outage from growing the power without end.
    // Network sources use one fixed delay instead.
    const double delay =
        network ? networkRetryDelay : std::min(std::pow(2.0, std::min(attempt, 4)), longestBackoff);
    dropSubscribedSource();
    diagnostics("[" + name() + "] reconnect attempt " + std::to_string(attempt) + " in " +
                std::to_string(int64_t(delay)) + " s");
    restartLater(delay);
}

void Channel::enterWaitingForPermission(const std::exception_ptr& error) {
    const auto camera = settingsCopy().source;
    // The status is asked afresh because it may have changed since the error arose. With no source
    // in the settings there is nothing to wait for, so it counts as authorized.
    const Authorization status = camera ? m_cameraProbe->authorization(*camera) : Authorization::authorized;
    dropSubscribedSource();
    if (status == Authorization::authorized) {
        // Access came in the meantime: open again shortly, with no waiting state.
        restartLater(grantedRestartDelay);
        return;
    }
    if (!m_waitingForPermission) {
        diagnostics("[" + name() + "] waiting for camera permission (" +
                    (status == Authorization::notDetermined ? "macOS is asking" : "blocked in System Settings") +
                    ")");
    }
    m_waitingForPermission = true;
    m_waitingForRelease = false;
    m_stats.connected = false;
    m_stats.portHeld = false;
    m_stats.cameraPermission = permissionFigure(status);
    m_stats.lastErrorText = describeSourceFailure(error);
    publishStats();
    if (status == Authorization::notDetermined) m_cameraProbe->requestAccessIfNeeded();
    // The flag allows one poll chain only: entering again while a round is pending must not start
    // a second.
    if (!m_permissionPollActive) {
        m_permissionPollActive = true;
        pollPermissionLater();
    }
}

// Each round queues the next one, and both ways out clear m_permissionPollActive so that a later
// wait can start a new chain. The source is read again every round, so a changed setting is judged
// by its own permission.
void Channel::pollPermissionLater() {
    onWorkQueueAfter(pollInterval, [](Channel& self) {
        if (!self.m_waitingForPermission) {
            self.m_permissionPollActive = false;
            return;
        }
        const auto camera = self.settingsCopy().source;
        const Authorization status =
            camera ? self.m_cameraProbe->authorization(*camera) : Authorization::authorized;
        if (status == Authorization::authorized) {
            self.m_permissionPollActive = false;
            self.diagnostics("[" + self.name() + "] camera permission granted — opening the camera");
            self.m_reconnectAttempts = 0;
            self.start();
            return;
        }
        // Publishes only on a change, such as 1 to 2 when the user refuses, not on every round.
        if (permissionFigure(status) != self.m_stats.cameraPermission) {
            self.m_stats.cameraPermission = permissionFigure(status);
            self.publishStats();
        }
        self.pollPermissionLater();
    });
}

void Channel::enterWaitingForPort(const std::exception_ptr& error) {
    if (!m_waitingForRelease) {
        diagnostics("[" + name() + "] waiting for port (held by another app / no signal): " + diagnosticText(error));
    }
    m_waitingForRelease = true;
    m_stats.connected = false;
    m_stats.portHeld = true;
    m_stats.cameraPermission = 0;
    m_stats.lastErrorText = describeSourceFailure(error);
    publishStats();
    // The channel gives up its own subscription while it waits; portRetry later opens the source
    // anew through switchSource.
    dropSubscribedSource();
    if (!m_primaryPollActive) {
        m_primaryPollActive = true;
        pollPrimaryLater();
    }
}

void Channel::pollPrimaryLater() {
    onWorkQueueAfter(pollInterval, [](Channel& self) {
        if (!self.m_waitingForRelease) {
            self.m_primaryPollActive = false;
            return;
        }
        self.primaryMayBeFree(PortTrigger::poll);
        // Queued even if the retry ends the wait: the next round then sees the flag down, clears
        // m_primaryPollActive and stops.
        self.pollPrimaryLater();
    });
}

void Channel::primaryMayBeFree(PortTrigger trigger) {
    onWorkQueue([trigger](Channel& self) { self.portRetry(trigger); });
}

// Decides whether a trigger may end the port wait. Only cameras are tested; another kind of source
// is switched to at once. A refused trigger changes nothing, so the wait and its poll go on.
void Channel::portRetry(PortTrigger trigger) {
    if (!m_waitingForRelease) return;
    const auto source = settingsCopy().source;
    if (!source) return;
    if (source->kind == SourceKind::avfoundation) {
        // Holds for every trigger, the manual one included. A camera that is not present passes
        // this test.
        if (m_cameraProbe->isPresent(*source) && m_cameraProbe->isInUseByAnotherApplication(*source)) return;
        // Open for another channel and delivering: joining it cannot disturb anybody.
        if (!m_registry.isDelivering(*source, deliveringWithin)) {
            const double now = m_environment.clock->now();
            bool retry = true;
            // The poll needs the host closed and enough time since the last attempt, appQuit only
            // the host closed. The other three go ahead at once.
            switch (trigger) {
                case PortTrigger::poll:
                    retry = !hostIsRunning() && now - m_lastPortAttempt >= pollRetrySpacing;
                    break;
                case PortTrigger::appQuit:
                    retry = !hostIsRunning();
                    break;
                case PortTrigger::resolumeQuit:
                case PortTrigger::device:
                case PortTrigger::manual:
                    break;
            }
            if (!retry) return;
            // Stamped for every trigger that goes ahead, so a manual attempt also pushes back the
            // next one by the poll.
            m_lastPortAttempt = now;
            diagnostics("[" + name() + "] port retry (" + std::string(word(trigger)) + ")");
        }
    }
    // Cleared before the switch, so that a new failure can enter the wait again and is logged as a
    // new one.
    m_waitingForRelease = false;
    m_reconnectAttempts = 0;
    switchSource(false);
}

bool Channel::hostIsRunning() const {
    return m_environment.hostRunning ? m_environment.hostRunning() : ResolumeDetector::isRunning();
}

// During a port wait this goes through portRetry and its in-use test. Otherwise it restarts a
// disconnected channel with the back-off count reset, so a further failure begins again at the
// shortest delay.
void Channel::retryNow() {
    onWorkQueue([](Channel& self) {
        if (self.m_waitingForRelease) {
            self.primaryMayBeFree(PortTrigger::manual);
        } else if (!self.m_stats.connected && self.settingsCopy().source) {
            self.m_reconnectAttempts = 0;
            self.start();
        }
    });
}

// Unlike retryNow, this leaves the back-off count as it is and does not look at the port wait.
void Channel::startIfDisconnected() {
    onWorkQueue([](Channel& self) {
        if (!self.m_stats.connected && self.settingsCopy().source) self.start();
    });
}

// Opens the camera without waiting for the next poll round. The wait is tested on the work queue,
// so a call that comes after it has ended does nothing.
void Channel::cameraPermissionGranted() {
    onWorkQueue([](Channel& self) {
        if (!self.m_waitingForPermission || !self.isWantedRunning()) return;
        self.diagnostics("[" + self.name() + "] camera permission granted — opening the camera");
        self.m_reconnectAttempts = 0;
        self.start();
    });
}

}  // namespace veltrin
