// The one road every command takes: options, required options, then either
// the service's own answer or the server choice, the framed action and the
// server's Reply.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <memory>
#include <utility>

#include "ami/registry.h"
#include "command/catalogue.h"
#include "command/context.h"
#include "command/reply_form.h"
#include "command/stats.h"
#include "net/loop.h"
#include "text/text.h"

namespace command {

namespace {

// text() returns a reference, so a word without a value needs an object that outlives the call.
const std::string kEmpty;

// True when any value of the test's options meets the condition.
template <typename Condition>
bool anyValue(const RequiredTest& test, const OptionValues& values, Condition condition) {
    // Goes through all(), so a repeatable option is tested on each value it was given. An option
    // with no value can't meet the condition, and the test then passes.
    for (const char* word : test.options) {
        for (const std::string& value : values.all(word)) {
            if (condition(value)) return true;
        }
    }
    return false;
}

bool namesOneOf(std::string_view name, const std::vector<const char*>& names) {
    for (const char* candidate : names) {
        if (text::equalsIgnoreCase(name, candidate)) return true;
    }
    return false;
}

// True means that the line is refused with the test's message. The emptiness kinds look at text(),
// which is an option's first value; the kinds that go through anyValue look at each one.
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
        // The order of the two options matters: the test fails when the first is given and the
        // second is missing, not the other way round. at() throws if a test lists fewer than two.
        case TestKind::GivenThenEmpty:
            return !empty(test.options.at(0)) && empty(test.options.at(1));
        // An empty value passes here, so an option that must be given needs an emptiness test of
        // its own.
        case TestKind::NotAName:
            return anyValue(test, values, [](const std::string& value) { return !value.empty() && !isName(value); });
        // Unlike the name test, an empty value fails, since it holds no '='. The name in front is
        // looked at only once an '=' was found.
        case TestKind::NotAField:
            return anyValue(test, values, [](const std::string& value) {
                return value.find('=') == std::string::npos || !isName(fieldName(value));
            });
        case TestKind::NamesField:
            return anyValue(test, values,
                            [&](const std::string& value) { return namesOneOf(fieldName(value), test.fields); });
        case TestKind::NotAServerName:
            return anyValue(test, values,
                            [](const std::string& value) { return !value.empty() && !ami::validServerName(value); });
    }
    return false;
}

}  // namespace

// The first entry of the word wins. The reference points into the stored values, so a later add()
// or set() may leave it dangling.
const std::string& OptionValues::text(const char* word) const {
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == word) return values[i];
    }
    return kEmpty;
}

int OptionValues::number(const char* word) const { return text::readInt(text(word)); }

// An option counts as on when its text reads as a number other than 0, which the "1" stored by
// readOptions does.
bool OptionValues::flag(const char* word) const { return number(word) != 0; }

// Appends even when the word is there already, which is how a repeatable option collects its
// values. The two lists run in parallel: an index names the same option in both, so each write has
// to grow both.
void OptionValues::add(const char* word, std::string value) {
    words.emplace_back(word);
    values.push_back(std::move(value));
}

std::vector<std::string> OptionValues::all(const char* word) const {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == word) found.push_back(values[i]);
    }
    return found;
}

// Replaces the first entry of the word, so an option given twice keeps the later value, and its
// initial value gives way to a given one.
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

// The message goes in as it stands and the blank line ends the Reply, so the message has to be a
// single line.
std::string failureReply(const std::string& message) {
    return "Response:Failure\r\nMessage:" + message + "\r\n\r\n";
}

// Fills in the initial values, then reads the words from left to right. A word that is no option
// is passed over alone, and the next word is tried as an option in its turn. When reads is given,
// it gets the span of each word and value as offsets into the arguments; cutting the line's tail
// leaves these offsets valid in the caller's text.
OptionValues readOptions(const CommandSpec& entry, std::string_view arguments, bool withConfigOnly,
                         std::vector<OptionRead>* reads) {
    OptionValues values;
    const bool server = isServerCommand(entry);
    if (server) values.set("-s", "");
    // Single options start from their initial text. Repeatable ones start with no entry, because
    // add() would otherwise leave the initial value in front of the given ones.
    for (const OptionSpec& option : entry.options) {
        if (!repeatable(option.kind)) values.set(option.word, option.initial);
    }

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
        // For a server command -s is taken before its option table is searched. For other commands
        // it is a word like the rest, known only if the table lists it.
        if (server && text::equalsIgnoreCase(word, "-s")) {
            target = "-s";
        } else {
            for (const OptionSpec& candidate : entry.options) {
                // Without withConfigOnly, a configOnly option is treated as an unknown word, and
                // what follows it is read as further words.
                if ((withConfigOnly || !candidate.configOnly) && text::equalsIgnoreCase(word, candidate.word)) {
                    option = &candidate;
                    break;
                }
            }
        }
        // The option is null for an unknown word and also for the server's -s, so a user of reads
        // can't tell the two apart by that field.
        note(wordStart, wordEnd, false, option);
        if (option != nullptr) {
            if (option->kind == OptionKind::Flag) {
                values.set(option->word, "1");
            } else if (option->kind == OptionKind::Rest) {
                // Takes the remainder of the line as it is, with its quotes, spaces and anything
                // that looks like an option, so nothing is left to read afterwards.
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
            // The noted span is the whole token, while the stored value comes from the span inside
            // it.
            note(span.tokenStart, span.tokenEnd, true, option);
            std::string value(arguments.substr(span.valueStart, span.valueEnd - span.valueStart));
            if (option != nullptr && repeatable(option->kind)) {
                values.add(target, std::move(value));
            } else {
                values.set(target, std::move(value));
            }
            // Reading goes on behind the value; otherwise the value itself would be tried as an
            // option word.
            pos = span.restStart;
        }
    }
    return values;
}

// The tests run in the table's order and the first that fails gives the message, so their order
// decides what a user with several mistakes is told. Empty text means that all passed.
std::string requiredFailure(const CommandSpec& entry, const OptionValues& values) {
    for (const RequiredTest& test : entry.required) {
        if (testFails(test, values)) return failureReply(test.message);
    }
    return std::string();
}

namespace {

// The wait of an answer that comes later when its option gives none.
constexpr int kDefaultLaterWaitMs = 30000;

// The manager's own field names that carry what the link keeps of a login
// and of the events switch.
constexpr std::string_view kUserField = "Username";
constexpr std::string_view kSecretField = "Secret";
constexpr std::string_view kEventMaskField = "EventMask";

// The request of an action plan, framed with an ActionID of the link's sequence.
ami::Request requestOf(const Plan& plan, ami::ServerLink& link) {
    const CommandSpec& entry = *plan.entry;
    const OptionValues& values = plan.values;
    ami::Request request;
    // The ActionID is taken before framing because the framed action carries it.
    request.id = ami::nextActionId(link);
    frameActionInto(request.action, entry, values, request.id);
    request.kind = entry.list ? ami::AnswerKind::List : ami::AnswerKind::Plain;
    if (entry.later.flag != nullptr && values.flag(entry.later.flag)) {
        // Replaces the kind chosen above, for a list command too, when the flag for a later answer
        // is on.
        request.kind = ami::AnswerKind::Async;
        const int seconds = entry.later.waitOption != nullptr ? values.number(entry.later.waitOption) : 0;
        // The bound keeps the product within an int. 45 seconds give 45000 ms; zero, a negative
        // number or anything from 2147483 (INT_MAX / 1000) up gives the default of 30000 ms.
        request.extraWaitMs = seconds > 0 && seconds < INT_MAX / 1000 ? seconds * 1000 : kDefaultLaterWaitMs;
    }
    request.effect = actionEffect(entry, values);
    if (request.effect == ami::LinkEffect::Login) {
        request.login.user = fieldValue(entry, values, kUserField);
        request.login.secret = fieldValue(entry, values, kSecretField);
    } else if (request.effect == ami::LinkEffect::Events) {
        const std::string mask = fieldValue(entry, values, kEventMaskField);
        // An empty mask is kept as OFF.
        request.login.eventMask = mask.empty() ? "OFF" : mask;
    }
    return request;
}

}  // namespace

// Decides what a line will do without sending anything. An early return with a failure leaves
// plan.kind at its initial value, which has to be Reply for carryOut to answer with plan.reply.
// The plan keeps a pointer to the entry, so the entry must outlive it.
Plan planCommand(const CommandSpec& entry, const std::string& arguments) {
    Plan plan;
    plan.entry = &entry;
    plan.values = readOptions(entry, arguments);
    plan.reply = requiredFailure(entry, plan.values);
    if (!plan.reply.empty()) return plan;
    if (entry.local != nullptr) {
        plan.kind = Plan::Kind::Local;
        return plan;
    }
    // Checked before the server is chosen, framed after: an ActionID is taken
    // only for an action that is sent.
    plan.reply = actionFailure(entry, plan.values);
    if (!plan.reply.empty()) return plan;
    plan.kind = Plan::Kind::Action;
    plan.server = plan.values.text("-s");
    return plan;
}

namespace {

// Every command gets exactly one Reply: an exchange that collected nothing
// says so instead of answering with empty text.
Reply replyOf(ami::ActionResult& result) {
    // Moves the text out of the result, so a caller that still needs the result's buffer has to
    // put one back. An answer with only something ahead is not replaced by the failure.
    Reply reply(result.text.empty() && result.ahead.empty() ? failureReply("no response from server.")
                                                            : std::move(result.text));
    reply.ahead = std::move(result.ahead);
    reply.server = std::string(result.server);
    return reply;
}

// The server an action plan goes to (the plan passed the framing checks when
// it was made); null with its failure Reply when none.
ami::LinkRef serverOf(const Plan& plan, const Caller& caller, std::string& failure) {
    return ami::chooseServer(caller.context->servers, plan.server, &failure);
}

// The Reply of a client's line for a server: rendered in the connection's
// form and handed to the way back its form keeps. The answer's buffer goes
// back to the request's slot when the Reply was rendered from a copy.
void clientAnswered(const ami::ResultTarget& target, ami::ActionResult& result) {
    // Reads back what startClientCommand put into the target: the context as object, the entry as
    // detail and the client as number. Context and entry must therefore live until the answer
    // comes.
    Context& context = *static_cast<Context*>(target.object);
    const auto* entry = static_cast<const CommandSpec*>(target.detail);
    auto it = context.forms.find(target.number);
    if (it == context.forms.end() || !it->second.replyTo) return;  // the connection is gone
    // What the Reply runs may change the forms: nothing of it is kept past here.
    const bool asItCame = !it->second.json && !it->second.endMark;
    net::ReplyDone sent = std::move(it->second.replyTo);
    // Moving need not empty the source, and the check above relies on null to mean that no answer
    // is awaited.
    it->second.replyTo = nullptr;
    countReply(context, entry, result.text);
    if (asItCame && result.ahead.empty() && !result.text.empty()) {
        // Text with nothing ahead: the answer as it came, from its own buffer.
        sent(result.text);
        return;
    }
    Reply reply = replyOf(result);
    std::string rendered = renderForClient(context, target.number, target.seq, entry->word, reply);
    result.text.swap(reply.text);
    sent(rendered);
}

}  // namespace

// Counts nothing: startClientCommand and runCommand wrap done with countReply where they need it.
// Reply plans and a missing server are answered before this returns, an action when its result
// arrives.
void carryOut(const Plan& plan, const Caller& caller, const ReplyDone& done) {
    switch (plan.kind) {
        case Plan::Kind::Reply:
            done(plan.reply);
            return;
        case Plan::Kind::Local:
            plan.entry->local(*plan.entry, plan.values, caller, done);
            return;
        case Plan::Kind::Action:
            break;
    }
    std::string failure;
    ami::LinkRef link = serverOf(plan, caller, failure);
    if (!link) {
        done(failure);
        return;
    }
    // The callback holds a copy of done and nothing of the plan or the caller, so both may be gone
    // when the answer comes.
    ami::submit(*link, requestOf(plan, *link), [done](ami::ActionResult result) { done(replyOf(result)); });
}

void startCommand(const Caller& caller, const std::string& word, const std::string& arguments,
                  const ReplyDone& done) {
    const CommandSpec* entry = findCommand(word);
    if (entry == nullptr) {
        done(failureReply("Unknown command"));
        return;
    }
    carryOut(planCommand(*entry, arguments), caller, done);
}

void startClientCommand(Context& context, std::uint64_t client, std::uint32_t peer, std::uint64_t seq,
                        const CommandSpec* entry, const std::string& word, const std::string& arguments,
                        net::ReplyDone sent) {
    Context* home = &context;
    const Caller caller{home, client, peer};
    if (entry == nullptr) {
        const Reply unknown(failureReply("Unknown command"));
        countReply(context, nullptr, unknown.text);
        sent(renderForClient(context, client, seq, word, unknown));
        return;
    }
    const Plan plan = planCommand(*entry, arguments);
    std::string failure;
    // The server is chosen here rather than in carryOut, because an action with a server takes the
    // other way below, through a ResultTarget instead of a Reply function.
    ami::LinkRef link = plan.kind == Plan::Kind::Action ? serverOf(plan, caller, failure) : nullptr;
    if (plan.kind != Plan::Kind::Action || !link) {
        // The service's own answers: a Reply function of their own.
        const ReplyDone done = [home, client, seq, entry, sent = std::move(sent)](const Reply& reply) {
            countReply(*home, entry, reply.text);
            sent(renderForClient(*home, client, seq, entry->word, reply));
        };
        // An action gets here only without a server. Its failure is known already, and carryOut
        // would choose a second time.
        if (plan.kind == Plan::Kind::Action) {
            done(failure);
        } else {
            carryOut(plan, caller, done);
        }
        return;
    }
    auto it = context.forms.find(client);
    if (it == context.forms.end()) {
        const Reply gone(failureReply("the connection is gone."));
        countReply(context, entry, gone.text);
        sent(renderForClient(context, client, seq, entry->word, gone));
        return;
    }
    // Stored before submitting, because clientAnswered looks for it here and drops a result that
    // finds none. A form has room for one way back, so a connection's next server command must not
    // get here before this one is answered.
    it->second.replyTo = std::move(sent);
    ami::ResultTarget target;
    target.call = clientAnswered;
    target.object = home;
    target.detail = entry;
    target.number = client;
    target.seq = seq;
    ami::submit(*link, requestOf(plan, *link), target);
}

std::string waitForReply(Context& context, const std::function<void(ReplyDone)>& start) {
    // Shared with the callback, so a Reply that comes after the wait was given up still has a
    // place to be written. In that case the text is not read here.
    auto reply = std::make_shared<std::string>();
    const bool answered = net::runOnLoopUntilDone(context.loop, [start, reply](const net::Task& finished) {
        start([reply, finished](const Reply& answer) {
            *reply = replyText(answer);
            finished();
        });
    });
    return answered ? *reply : failureReply("the service is stopping.");
}

// The line is planned on the calling thread, then carried out and counted in the loop's task,
// where the context's counts are changed. The plan is copied into that task. Client 0 stands for
// no connection.
std::string runCommand(Context& context, const CommandSpec& entry, const std::string& arguments) {
    const Plan plan = planCommand(entry, arguments);
    Context* home = &context;
    const CommandSpec* counted = &entry;
    return waitForReply(context, [plan, home, counted](const ReplyDone& done) {
        carryOut(plan, Caller{home, 0}, [home, counted, done](const Reply& reply) {
            // Counted before done, which lets the waiting caller go on.
            countReply(*home, counted, reply.text);
            done(reply);
        });
    });
}

}  // namespace command
