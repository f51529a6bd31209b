// What a link tells of itself: its state for `servers`, and the log lines
// of a server that goes away, stays away and comes back.
#include "ami/link_impl.h"
#include "log/log.h"
#include "text/text.h"

namespace ami {

namespace {

// While a server stays unreachable, its failures are summed up this often.
constexpr std::int64_t kDownReportMs = std::int64_t{60} * 1000;

std::string countText(std::size_t n) { return text::toText(static_cast<unsigned long long>(n)); }

}  // namespace

bool ServerLink::up() const {
    if (closed_) return false;
    for (const auto& session : sessions_) {
        if (session->state() == State::Up) return true;
    }
    return false;
}

void ServerLink::noteState() {
    std::string now = "down";
    if (up()) {
        now = "up";
    } else if (!closed_) {
        for (const auto& session : sessions_) {
            if (session->state() == State::Connecting || session->state() == State::Replaying) now = "connecting";
        }
    }
    if (now != state_) {
        state_ = now;
        stateSince_ = platform::secondsNow();
    }
}

std::string ServerLink::label() const {
    return name_ + " at " + address_ + ":" + text::toText(static_cast<int>(port_));
}

LinkStatus ServerLink::status() const {
    LinkStatus status;
    status.name = name_;
    status.address = address_;
    status.port = port_;
    status.state = state_;
    status.sinceSeconds = stateSince_;
    status.user = replayLogin().user;
    const std::string mask = operatorMask();
    status.events = mask.empty() ? "" : eventMaskOn(mask) ? "on" : "off";
    status.inFlight = requests_.size();
    for (const auto& session : sessions_) status.sessions += session->state() == State::Up ? 1 : 0;
    status.watchers = watchers_.size();
    status.actionsSent = actionsSent_;
    status.answers = answers_;
    status.timeouts = timeouts_;
    status.reconnects = reconnects_;
    status.eventCounts = watchers_.counts();
    return status;
}

RoundTripFigures ServerLink::roundTrips() const {
    // The histogram's seconds are the loop's wake-up stamps'.
    const std::int64_t nowSeconds = net::loopWokeUs(loop_) / 1000000;
    RoundTripFigures figures;
    figures.p50Us = roundTrips_.quantile(0.5, nowSeconds);
    figures.p99Us = roundTrips_.quantile(0.99, nowSeconds);
    figures.count = roundTrips_.count();
    figures.sumUs = roundTrips_.sumMicros();
    return figures;
}

// A server that keeps failing (refusing, or closing at once) gets one
// WARNING, then one a minute with the count.
void ServerLink::reportDown(const char* why) {
    ++failuresSinceReport_;
    const std::int64_t now = net::loopNowMs();
    if (downReportAt_ != 0 && now - downReportAt_ < kDownReportMs) return;
    if (downReportAt_ == 0 && !everSettled_) {
        downReportAt_ = now;  // the first connect's failure is told by whoever opened the link
        failuresSinceReport_ = 0;
        return;
    }
    std::string what = downReportAt_ == 0 ? "Lost the link to server " + label() + " (" + why + ")"
                                           : "The link to server " + name_ + " is still down: " +
                                                 countText(failuresSinceReport_) + " failed connection(s) in the last minute";
    if (reconnecting() && settings_.reconnectMs > 0) what += "; connecting again";
    logging::logMessage(what, logging::WARNING, 0);
    downReportAt_ = now;
    failuresSinceReport_ = 0;
}

// A TLS handshake that fails is never passed over for plain TCP: the session
// fails as a connect does, and the reason is an ERROR once a minute at most
// while it lasts (detail level 5 in between).
void ServerLink::sessionTlsFailed(Session&, const std::string& why) {
    const std::int64_t now = net::loopNowMs();
    const bool loud = tlsErrorAt_ == 0 || now - tlsErrorAt_ >= kDownReportMs;
    if (loud) tlsErrorAt_ = now;
    logging::logMessage("TLS with server " + label() + " failed: " + why, loud ? logging::ERROR : logging::INFO,
                        loud ? 0 : 5);
}

void ServerLink::sessionSteady(Session& session) {
    if (&session != primary()) return;
    if (announcePending_ || session.steady()) {
        if (announcePending_ || downReportAt_ != 0) {
            logging::logMessage("The link to server " + name_ + " is up again", logging::SUCCESS, 0);
        }
        announcePending_ = false;
        downReportAt_ = 0;
        failuresSinceReport_ = 0;
    }
}

}  // namespace ami
