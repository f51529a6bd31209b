#include "net/line_framer.h"

#include <utility>

namespace net {

namespace {

// Ends the held line when its text reaches the line end (or is taken whole).
void endLine(LineFramer& framer, std::vector<RequestLine>& out) {
    std::string line;
    line.swap(framer.held);
    framer.cut = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLineBytes) {
        out.push_back(RequestLine{std::string(), true});
        return;
    }
    if (line.find_first_not_of(' ') == std::string::npos) return;  // blank: no request
    out.push_back(RequestLine{std::move(line), false});
}

}  // namespace

void takeLines(LineFramer& framer, std::string_view received, std::vector<RequestLine>& out) {
    while (!received.empty()) {
        const std::size_t lf = received.find('\n');
        const std::string_view piece = received.substr(0, lf);
        if (!framer.skipping && !framer.cut) {
            const std::size_t nul = piece.find('\0');
            const std::string_view kept = piece.substr(0, nul);
            if (nul != std::string_view::npos) framer.cut = true;
            // One byte more than the limit may still be the CR of a CR LF.
            if (framer.held.size() + kept.size() > kMaxLineBytes + 1) {
                out.push_back(RequestLine{std::string(), true});
                std::string().swap(framer.held);
                framer.cut = false;
                framer.skipping = true;
            } else {
                framer.held.append(kept);
            }
        }
        if (lf == std::string_view::npos) return;
        framer.sawLineEnd = true;
        if (framer.skipping) {
            framer.skipping = false;  // the line over the limit ends here
        } else {
            endLine(framer, out);
        }
        received.remove_prefix(lf + 1);
    }
}

void takeHeldLine(LineFramer& framer, std::vector<RequestLine>& out) {
    if (framer.skipping) return;  // a line over the limit ends at its LF only
    endLine(framer, out);
}

}  // namespace net
