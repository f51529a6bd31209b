// Turning a server's answer into an ActionResult. The exchange itself (send,
// wait for the answer routed back by ActionID) lives with the link.
#pragma once

#include <string>

#include "ami/action.h"
#include "ami/link.h"

namespace ami {

// Fills result.text with the response unchanged and result.status from its
// first "Response" token: 1 Success, -1 anything else or nothing came, 0 none.
void readResponse(std::string response, ActionResult& result);

}  // namespace ami
