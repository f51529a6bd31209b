// One function frames every action of the catalogue from its entry and the
// parsed options.
#include <cstdint>

#include "ami/action.h"
#include "command/catalogue.h"
#include "text/text.h"

namespace command {

namespace {

bool knownFormat(const std::string& format) {
    return text::equalsIgnoreCase(format, "wav") || text::equalsIgnoreCase(format, "gsm") ||
           text::equalsIgnoreCase(format, "mp3");
}

// The field's value in its form, and whether its number is 0.
std::string formatted(const FieldSpec& field, const OptionValues& values, const std::string& raw, bool* zero) {
    const int number = text::readInt(raw);
    switch (field.form) {
        case FieldForm::Text:
            *zero = raw.empty();
            return raw;
        case FieldForm::Int:
            *zero = number == 0;
            return text::toText(number);
        case FieldForm::Unsigned16: {
            const auto value = static_cast<std::uint16_t>(number);
            *zero = value == 0;
            return text::toText(static_cast<unsigned>(value));
        }
        case FieldForm::Unsigned32: {
            const auto value = static_cast<std::uint32_t>(number);
            *zero = value == 0;
            return text::toText(static_cast<unsigned long long>(value));
        }
        case FieldForm::OnOff:
            *zero = number == 0;
            return number != 0 ? "ON" : "OFF";
        case FieldForm::ZeroOne:
            *zero = !values.flag(field.from);
            return *zero ? "0" : "1";
        case FieldForm::True:
            *zero = false;
            return "true";
        case FieldForm::OneIfZero: {
            const auto value = static_cast<std::uint32_t>(number);
            *zero = value == 0;
            return value != 0 ? text::toText(static_cast<unsigned long long>(value)) : "1";
        }
    }
    *zero = true;
    return std::string();
}

bool written(const FieldSpec& field, const OptionValues& values, const std::string& raw, bool zero) {
    switch (field.when) {
        case FieldWhen::Always: return true;
        case FieldWhen::Given: return !raw.empty();
        case FieldWhen::NonZero: return !zero;
        case FieldWhen::Set: return values.flag(field.from);
        case FieldWhen::AllGiven:
            for (const char* other : field.with) {
                if (values.text(other).empty()) return false;
            }
            return !raw.empty();
        case FieldWhen::KnownFormat: return knownFormat(raw);
    }
    return false;
}

}  // namespace

std::string frameAction(const CommandSpec& entry, const OptionValues& values, const std::string& actionId) {
    std::string action = ami::actionLine(entry.action);
    for (const FieldSpec& field : entry.fields) {
        const bool constant = field.from[0] == '=';
        const std::string raw = constant ? std::string(field.from + 1) : values.text(field.from);
        bool zero = true;
        const std::string value = formatted(field, values, raw, &zero);
        if (!written(field, values, raw, zero)) continue;
        action += field.name;
        action += ": ";
        action += value;
        action += "\r\n";
    }
    ami::appendActionId(action, actionId);
    action += "\r\n";
    return action;
}

}  // namespace command
