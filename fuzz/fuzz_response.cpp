// Any bytes from a server, in any split: the block cutter fed piece by piece
// gives exactly the blocks it gives when fed everything at once (oversized
// blocks aside, which are cut as they grow), every block ends with its empty
// line, the cutter holds no more than its cap, and the blocks that carry one
// ActionID make up an answer whose text keeps them unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ami/blocks.h"
#include "ami/exchange.h"
#include "fuzz_quiet.h"

namespace {

constexpr std::size_t kCap = 2048;

std::vector<std::string> cutAll(const std::vector<std::string>& pieces, bool* oversized) {
    ami::BlockCutter cutter(kCap);
    std::vector<std::string> blocks;
    std::string_view block;
    for (const std::string& piece : pieces) {
        cutter.feed(piece);
        for (auto next = cutter.next(block); next != ami::BlockCutter::Next::None; next = cutter.next(block)) {
            if (next == ami::BlockCutter::Next::Oversized) {
                *oversized = true;
                continue;
            }
            blocks.emplace_back(block);
        }
        if (cutter.held() > kCap + 65536) fuzzing::fail("the cutter holds more than its cap and one piece");
    }
    return blocks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::quietLogger();
    FuzzedDataProvider input(data, size);
    const bool list = input.ConsumeBool();
    std::vector<std::string> pieces;
    std::string whole;
    while (input.remaining_bytes() > 0) {
        pieces.push_back(input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(1, 1023)));
        whole += pieces.back();
    }
    bool oversizedSplit = false;
    bool oversizedWhole = false;
    const std::vector<std::string> split = cutAll(pieces, &oversizedSplit);
    const std::vector<std::string> once = cutAll({whole}, &oversizedWhole);
    if (!oversizedSplit && !oversizedWhole && split != once) {
        fuzzing::fail("the blocks depend on how the bytes were split");
    }

    ami::PendingAnswer answer;
    answer.list = list;
    std::string actionId;
    std::string taken;
    for (std::size_t i = 0; i < split.size(); ++i) {
        const std::string& block = split[i];
        if (i > 0 && (block.size() < 4 || block.compare(block.size() - 4, 4, "\r\n\r\n") != 0)) {
            fuzzing::fail("a block that does not end with its empty line");
        }
        if (actionId.empty()) actionId = std::string(ami::blockActionId(block));
        if (actionId.empty() || ami::blockActionId(block) != actionId) continue;
        taken += block;
        if (ami::takeBlock(answer, block)) break;
    }
    if (answer.collected != taken) fuzzing::fail("the answer does not keep its blocks unchanged");

    ami::ActionResult result;
    ami::readResponse(answer.collected, result);
    if (result.status < -1 || result.status > 1) fuzzing::fail("a status other than 1, 0 or -1");
    if (ami::blockActionId(whole).find("\r\n") != std::string_view::npos) fuzzing::fail("an ActionID spans lines");
    return 0;
}
