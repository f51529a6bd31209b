// One function frames every action of the catalogue from its entry and the
// parsed options.
#include <cstdint>
#include <limits>

#include "ami/action.h"
#include "command/catalogue.h"
#include "text/text.h"

namespace command {

namespace {

// Matches the whole word in any case, so "WAV" counts and ".wav" does not.
bool knownFormat(const std::string& format) {
    return text::equalsIgnoreCase(format, "wav") || text::equalsIgnoreCase(format, "gsm") ||
           text::equalsIgnoreCase(format, "mp3");
}

// The field's value in its form, and whether its number is 0.
std::string formatted(const FieldSpec& field, const OptionValues& values, const std::string& raw, bool* zero) {
    // The number is read once for every form; forms that use the raw text or the option's flag
    // ignore it.
    const int number = text::readInt(raw);
    switch (field.form) {
        case FieldForm::Text:
            *zero = raw.empty();
            // For text, zero means empty, so a NonZero field with this form is left out when the
            // option has no value.
            return raw;
        case FieldForm::Int:
            *zero = number == 0;
            return text::toText(number);
        case FieldForm::Unsigned16: {
            // The cast keeps the low 16 bits, and zero is judged after it: 65537 is written as 1,
            // while 65536 becomes 0 and counts as zero.
            const auto value = static_cast<std::uint16_t>(number);
            *zero = value == 0;
            return text::toText(static_cast<unsigned>(value));
        }
        case FieldForm::Unsigned32: {
            // A negative number wraps here: -1 is written as 4294967295.
            const auto value = static_cast<std::uint32_t>(number);
            *zero = value == 0;
            return text::toText(static_cast<unsigned long long>(value));
        }
        case FieldForm::OnOff:
            *zero = number == 0;
            return number != 0 ? "ON" : "OFF";
        case FieldForm::ZeroOne:
            *zero = !values.flag(field.from);
            // The result rests on the option's flag, not on its text or number.
            return *zero ? "0" : "1";
        case FieldForm::True:
            *zero = false;
            return "true";
        case FieldForm::OneIfZero: {
            const auto value = static_cast<std::uint32_t>(number);
            *zero = value == 0;
            // Zero stays true even though "1" is written, so the field's when still sees the
            // number that was given.
            return value != 0 ? text::toText(static_cast<unsigned long long>(value)) : "1";
        }
        case FieldForm::Milliseconds:
            *zero = number == 0;
            // Widened before multiplying, since 2147483647 * 1000 does not fit in 32 bits.
            return text::toText(static_cast<long long>(number) * 1000);
        case FieldForm::FalseIfSet:
            *zero = false;
            return values.flag(field.from) ? "false" : "true";
        case FieldForm::Pair: {
            const std::size_t equals = raw.find('=');
            *zero = raw.empty();
            // Only the first equals sign splits, so "a=b=c" gives "b=c"; raw text without one
            // gives an empty value.
            return equals == std::string::npos ? std::string() : raw.substr(equals + 1);
        }
    }
    *zero = true;
    return std::string();
}

// Decides from the raw text, the flag or the zero result of formatted, which therefore has to run
// first.
bool written(const FieldSpec& field, const OptionValues& values, const std::string& raw, bool zero) {
    switch (field.when) {
        case FieldWhen::Always: return true;
        case FieldWhen::Given: return !raw.empty();
        case FieldWhen::NonZero: return !zero;
        case FieldWhen::Set: return values.flag(field.from);
        case FieldWhen::AllGiven:
            for (const char* other : field.with) {
                // One empty companion option is enough to drop the field.
                if (values.text(other).empty()) return false;
            }
            // A number always has a value to write (its default at least).
            return field.form != FieldForm::Text || !raw.empty();
        case FieldWhen::KnownFormat: return knownFormat(raw);
        // Reads the raw number again, not the formatted text, so -5 is left out even for a form
        // that would wrap it to a large value.
        case FieldWhen::Positive: return text::readInt(raw) > 0;
    }
    return false;
}

const OptionSpec* optionOf(const CommandSpec& entry, const char* word) {
    for (const OptionSpec& option : entry.options) {
        if (std::string_view(option.word) == word) return &option;
    }
    return nullptr;
}

void appendField(std::string& action, std::string_view name, std::string_view value) {
    action += name;
    action += ": ";
    action += value;
    action += "\r\n";
}

// Calls take(name, value) for every field line of the action, in order, while
// it returns true.
template <typename Take>
void forEachField(const CommandSpec& entry, const OptionValues& values, Take take) {
    // Returns false only when take asks to stop; a field that is not written returns true, so the
    // walk goes on to the next one. The value is local to this call, so take must copy what it
    // wants to keep.
    const auto one = [&](const FieldSpec& field, const std::string& raw) {
        bool zero = true;
        const std::string value = formatted(field, values, raw, &zero);
        if (!written(field, values, raw, zero)) return true;
        return take(field.form == FieldForm::Pair ? fieldName(raw) : std::string_view(field.name), value);
    };
    for (const FieldSpec& field : entry.fields) {
        // A source that begins with '=' is a constant: "=5" gives the raw text "5" without looking
        // up an option.
        if (field.from[0] == '=') {
            if (!one(field, std::string(field.from + 1))) return;
            continue;
        }
        const OptionSpec* option = optionOf(entry, field.from);
        if (option != nullptr && repeatable(option->kind)) {
            // One line for each value given; with no values there is no line, even for an Always
            // field.
            for (const std::string& raw : values.all(field.from)) {
                if (!one(field, raw)) return;
            }
        } else if (!one(field, values.text(field.from))) {
            return;
        }
    }
}

// Either byte alone counts, not just the CR LF pair.
bool holdsLineEnd(std::string_view value) { return value.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// An entry whose action begins with '-' names an option there, and that option's value becomes the
// action name.
std::string actionName(const CommandSpec& entry, const OptionValues& values) {
    return entry.action[0] == '-' ? values.text(entry.action) : std::string(entry.action);
}

// Returns the first failure found, numbers before line ends, or "" when the action may be framed.
std::string actionFailure(const CommandSpec& entry, const OptionValues& values) {
    for (const OptionSpec& option : entry.options) {
        if (option.kind != OptionKind::Number) continue;
        // Read as a wider number than formatted uses, so that 2147483648 can be seen as out of
        // range and refused by name instead of being framed.
        const long long number = text::readNumber(values.text(option.word));
        if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
            return failureReply(std::string(option.word) + " is out of range.");
        }
    }
    for (const std::string& value : values.values) {
        // A line end inside a value would close its field line early, and the rest would stand as
        // a further line of the action.
        if (holdsLineEnd(value)) return failureReply("a value holds a line end.");
    }
    return std::string();
}

// Checks first and frames after: on failure the action is left as it was, and on success
// failureReply is empty. frameAction itself makes no check.
bool frameCommandAction(const CommandSpec& entry, const OptionValues& values, std::string& action,
                        std::string& failureReply, const std::string& actionId) {
    failureReply = actionFailure(entry, values);
    if (!failureReply.empty()) return false;
    action = frameAction(entry, values, actionId);
    return true;
}

namespace {

// The action line and the field lines.
void frameFields(std::string& action, const CommandSpec& entry, const OptionValues& values) {
    action += "ACTION: ";
    if (entry.action[0] == '-') {
        action += values.text(entry.action);
    } else {
        action += entry.action;
    }
    action += "\r\n";
    forEachField(entry, values, [&action](std::string_view name, const std::string& value) {
        appendField(action, name, value);
        return true;
    });
}

}  // namespace

std::string frameAction(const CommandSpec& entry, const OptionValues& values, const std::string& actionId) {
    std::string action;
    frameFields(action, entry, values);
    ami::appendActionId(action, actionId);
    // The empty line ends the action, so it has to come after the ActionID line.
    action += "\r\n";
    return action;
}

// Appends to whatever action already holds and does not clear it, so several actions can be framed
// one after another into one string.
void frameActionInto(std::string& action, const CommandSpec& entry, const OptionValues& values, ami::ActionId id) {
    frameFields(action, entry, values);
    ami::appendActionId(action, id);
    action += "\r\n";
}

// Gives the value as the framed action would carry it, from the first written field of that name
// in any case. A field that is not written and one written empty both give "".
std::string fieldValue(const CommandSpec& entry, const OptionValues& values, std::string_view name) {
    std::string found;
    forEachField(entry, values, [&](std::string_view fieldName, const std::string& value) {
        if (!text::equalsIgnoreCase(fieldName, name)) return true;
        found = value;
        return false;
    });
    return found;
}

// When the action name comes from an option, the effect is taken from the first catalogue entry
// with that fixed action, in any case. Entries that take their own action from an option are
// passed over, and a name no entry has gives None.
ami::LinkEffect actionEffect(const CommandSpec& entry, const OptionValues& values) {
    if (entry.action[0] != '-') return entry.effect;
    const std::string& name = values.text(entry.action);
    for (const CommandSpec& other : catalogue()) {
        if (other.action[0] != '-' && text::equalsIgnoreCase(other.action, name)) return other.effect;
    }
    return ami::LinkEffect::None;
}

}  // namespace command
