// Any bytes from a server, in any split: the pieces are collected the way an
// exchange collects its reads (each cut at a NUL byte), the end test runs
// after every piece, and the reader turns the collected text into a result.
// Checked: the end test read piece by piece decides exactly as one test over
// the whole text; the result keeps the text unchanged with a status of 1, 0
// or -1; the ActionID reader takes one line's value.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "ami/action.h"
#include "ami/exchange.h"
#include "fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::quietLogger();
    FuzzedDataProvider input(data, size);
    const bool waitForList = input.ConsumeBool();
    // The action's own ActionID: as the service makes them, empty, or any text.
    std::string actionId;
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: actionId = "12345678" + std::to_string(input.ConsumeIntegralInRange<int>(1, 9)) + ".Ast"; break;
        case 1: break;
        default: actionId = input.ConsumeRandomLengthString(24); break;
    }

    ami::EndTest endTest(actionId, waitForList);
    std::string collected;
    bool complete = false;
    while (!complete && input.remaining_bytes() > 0) {
        // One read takes at most 1023 bytes.
        const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(1, 1023);
        std::string piece = input.ConsumeBytesAsString(length);
        const std::size_t nul = piece.find('\0');
        if (nul != std::string::npos) piece.resize(nul);
        collected += piece;
        complete = endTest.complete(collected);
        if (complete != ami::responseComplete(collected, actionId, waitForList)) {
            fuzzing::fail("the end test read piece by piece differs from one test over the whole text");
        }
    }

    ami::ActionResult result;
    ami::readResponse(collected, result);
    if (result.status < -1 || result.status > 1) fuzzing::fail("a status other than 1, 0 or -1");
    if (collected.empty() ? result.status != -1 : result.text != collected) {
        fuzzing::fail("the result does not keep the collected text");
    }

    const std::string id = ami::actionIdOf(collected);
    if (id.find("\r\n") != std::string::npos) fuzzing::fail("an ActionID spans lines");
    return 0;
}
