// Replies and events as JSON lines (RFC 8259, UTF-8, one object a line,
// ended by LF). Pure functions: no state, no I/O.
//
// A block becomes an object: each "Key: value" line a member, in the order
// the keys first come (the value without the spaces after the colon); a key
// that comes again makes its member an array of its values, in order. Lines
// that are no "Key: value" line (a greeting, raw command output) go, in
// order, into an array under the empty key "". A key is the text before the
// first colon: not empty, no space, tab or control byte.
//
// Bytes that are not valid UTF-8 still give valid JSON: a key together with
// all its values (or the "" member with all its lines) is written byte by
// byte as the characters U+0000 to U+00FF when the key is not ASCII or any
// of them is not valid UTF-8, and the line's "latin1" member lists it as
// [block index, key as written]: encoding such texts as Latin-1 gives the
// server's bytes back. Everything else passes as it is; control bytes, '"'
// and '\' are escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "command/reply.h"

namespace command {

bool validUtf8(std::string_view bytes);

// Appends bytes as a JSON string, quotes included (see above for byteWise).
void appendJsonString(std::string& out, std::string_view bytes, bool byteWise);

// The blocks of a text: each runs up to and including its empty line (CR LF
// CR LF); a rest without one is a block too; further empty lines between
// blocks belong to none.
std::vector<std::string_view> cutBlocks(std::string_view text);

// Appends one block as a JSON object; a member written byte by byte adds
// ",[index,key]" (its leading comma included) to marks.
void appendJsonBlock(std::string& out, std::string_view block, std::size_t index, std::string& marks);

// Whether an answer succeeded: its first block's Response is Success (or
// Follows, the old command output, or Goodbye, the answer to a logoff), in
// any case.
bool answerSucceeded(std::string_view answer);

// One event line: {"type":"event","server":...,"blocks":[...]}.
std::string jsonEventLine(std::string_view server, std::string_view block);

// One Reply line: {"type":"reply","seq":N,"command":...,"server":...,
// "success":...,"blocks":[...]}; an empty command or server is null.
std::string jsonReplyLine(std::uint64_t seq, std::string_view command, std::string_view server,
                          std::string_view answer);

// A Reply as a JSON connection gets it: an event line for each block that
// went ahead of it, then its own line.
std::string renderJsonReply(const Reply& reply, std::uint64_t seq, std::string_view command);

}  // namespace command
