// The one road every command takes: options, required options, then either
// the service's own answer or the server choice, the framed action and the
// server's Reply.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "ami/registry.h"
#include "command/catalogue.h"
#include "net/loop.h"
#include "text/text.h"

namespace command {

namespace {

const std::string kEmpty;

bool testFails(const RequiredTest& test, const OptionValues& values) {
    auto empty = [&](const char* word) { return values.text(word).empty(); };
    switch (test.kind) {
        case TestKind::AnyEmpty:
            for (const char* word : test.options) {
                if (empty(word)) return true;
            }
            return false;
        case TestKind::AllEmpty:
            for (const char* word : test.options) {
                if (!empty(word)) return false;
            }
            return true;
        case TestKind::GivenThenEmpty:
            return !empty(test.options.at(0)) && empty(test.options.at(1));
    }
    return false;
}

}  // namespace

const std::string& OptionValues::text(const char* word) const {
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == word) return values[i];
    }
    return kEmpty;
}

std::vector<std::string> OptionValues::all(const char* word) const {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == word && !values[i].empty()) found.push_back(values[i]);
    }
    return found;
}

int OptionValues::number(const char* word) const { return text::readInt(text(word)); }

bool OptionValues::flag(const char* word) const { return number(word) != 0; }

void OptionValues::set(const char* word, std::string value) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == word) {
            values[i] = std::move(value);
            return;
        }
    }
    words.emplace_back(word);
    values.push_back(std::move(value));
}

std::string failureReply(const std::string& message) {
    return "Response:Failure\r\nMessage:" + message + "\r\n\r\n";
}

OptionValues readOptions(const CommandSpec& entry, std::string_view arguments, bool withConfigOnly,
                         std::vector<OptionRead>* reads) {
    OptionValues values;
    const bool server = isServerCommand(entry);
    if (server) values.set("-s", "");
    for (const OptionSpec& option : entry.options) values.set(option.word, option.initial);

    // Only the first line is read.
    arguments = arguments.substr(0, std::min(arguments.find_first_of("\r\n"), arguments.size()));
    auto note = [&](std::size_t start, std::size_t end, bool value, const OptionSpec* option) {
        if (reads != nullptr) reads->push_back(OptionRead{start, end, value, option});
    };
    std::size_t pos = text::skipSpaces(arguments, 0);
    while (pos < arguments.size()) {
        // A word runs to the next space.
        const std::size_t wordEnd = std::min(arguments.find(' ', pos), arguments.size());
        const std::string_view word = arguments.substr(pos, wordEnd - pos);
        const std::size_t wordStart = pos;
        pos = text::skipSpaces(arguments, wordEnd);
        const OptionSpec* option = nullptr;
        const char* target = nullptr;
        if (server && text::equalsIgnoreCase(word, "-s")) {
            target = "-s";
        } else {
            for (const OptionSpec& candidate : entry.options) {
                if ((withConfigOnly || !candidate.configOnly) && text::equalsIgnoreCase(word, candidate.word)) {
                    option = &candidate;
                    break;
                }
            }
        }
        note(wordStart, wordEnd, false, option);
        if (option != nullptr) {
            if (option->kind == OptionKind::Flag) {
                values.set(option->word, "1");
            } else if (option->kind == OptionKind::Rest) {
                note(pos, arguments.size(), true, option);
                values.set(option->word, std::string(arguments.substr(pos)));
                break;
            } else {
                target = option->word;
            }
        }
        if (target != nullptr) {
            // A value is one word, or a quoted text that may hold spaces.
            const text::ValueSpan span = text::optionValueSpan(arguments, pos);
            note(span.tokenStart, span.tokenEnd, true, option);
            values.set(target, std::string(arguments.substr(span.valueStart, span.valueEnd - span.valueStart)));
            pos = span.restStart;
        }
    }
    return values;
}

namespace {

ami::LinkEffect effectOf(const CommandSpec& entry) {
    const std::string_view action = entry.action;
    if (action == "Login") return ami::LinkEffect::Login;
    if (action == "Logoff") return ami::LinkEffect::Logoff;
    if (action == "Events") return ami::LinkEffect::Events;
    return ami::LinkEffect::None;
}

ami::Request requestOf(const Plan& plan) {
    ami::Request request;
    // Framed once the server is found: an ActionID is only used by an action that is sent.
    request.action = frameAction(*plan.entry, plan.values);
    request.kind = plan.entry->list ? ami::AnswerKind::List : ami::AnswerKind::Plain;
    request.effect = effectOf(*plan.entry);
    if (request.effect == ami::LinkEffect::Login) {
        request.login.user = plan.values.text("-u");
        request.login.secret = plan.values.text("-p");
    } else if (request.effect == ami::LinkEffect::Events) {
        request.login.eventMask = plan.values.number("-m") != 0 ? "ON" : "OFF";
    }
    return request;
}

}  // namespace

Plan planCommand(const CommandSpec& entry, const std::string& arguments) {
    Plan plan;
    plan.entry = &entry;
    plan.values = readOptions(entry, arguments);
    for (const RequiredTest& test : entry.required) {
        if (testFails(test, plan.values)) {
            plan.reply = failureReply(test.message);
            return plan;
        }
    }
    if (entry.local != nullptr) {
        plan.kind = Plan::Kind::Local;
        return plan;
    }
    plan.kind = Plan::Kind::Action;
    plan.server = plan.values.text("-s");
    return plan;
}

void carryOut(const Plan& plan, const Caller& caller, ReplyDone done) {
    switch (plan.kind) {
        case Plan::Kind::Reply:
            done(plan.reply);
            return;
        case Plan::Kind::Local:
            plan.entry->local(*plan.entry, plan.values, caller, std::move(done));
            return;
        case Plan::Kind::Action:
            break;
    }
    if (ami::registryEmpty()) {
        done(failureReply("server is not found."));
        return;
    }
    ami::LinkRef link = plan.server.empty() ? ami::firstServer() : ami::findServer(plan.server);
    if (!link) {
        done(failureReply("server is not found."));
        return;
    }
    ami::submit(*link, requestOf(plan), [done](ami::ActionResult result) {
        // Every command gets exactly one Reply: an exchange that collected
        // nothing says so instead of answering with empty text.
        done(result.text.empty() ? failureReply("no response from server.") : std::move(result.text));
    });
}

void startCommand(const Caller& caller, const std::string& word, const std::string& arguments, ReplyDone done) {
    const CommandSpec* entry = findCommand(word);
    if (entry == nullptr) {
        done(failureReply("Unknown command"));
        return;
    }
    carryOut(planCommand(*entry, arguments), caller, std::move(done));
}

std::string waitForReply(const std::function<void(ReplyDone)>& start) {
    // Answers that need no loop come at once.
    struct Wait {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::string reply;
    };
    auto wait = std::make_shared<Wait>();
    ReplyDone done = [wait](std::string reply) {
        std::lock_guard<std::mutex> guard(wait->lock);
        wait->reply = std::move(reply);
        wait->finished = true;
        wait->done.notify_all();
    };
    if (net::onLoopThread() || !net::loopStart()) {
        start(done);
    } else if (!net::post([start, done] { start(done); })) {
        return failureReply("the service is stopping.");
    }
    std::unique_lock<std::mutex> lock(wait->lock);
    // A stop ends the loop before it answers: look now and then.
    while (!wait->done.wait_for(lock, std::chrono::milliseconds(200), [&] { return wait->finished; })) {
        if (!net::loopRunning()) return failureReply("the service is stopping.");
    }
    return wait->reply;
}

std::string runCommand(const CommandSpec& entry, const std::string& arguments) {
    const Plan plan = planCommand(entry, arguments);
    if (plan.kind == Plan::Kind::Reply) return plan.reply;
    return waitForReply([plan](ReplyDone done) { carryOut(plan, Caller(), std::move(done)); });
}

}  // namespace command
