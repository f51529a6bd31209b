#include "ami/requests.h"

#include <utility>

#include "text/text.h"

namespace ami {

Pending* RequestTable::enter(Request request, ResultDone& done, bool internal) {
    std::string id = actionIdOf(request.action);
    if (id.empty() || byActionId_.count(id) != 0) return nullptr;
    auto pending = std::make_unique<Pending>();
    pending->handle = ++next_;
    pending->id = std::move(id);
    pending->request = std::move(request);
    pending->done = std::move(done);
    pending->internal = internal;
    pending->answer.actionId = pending->id;
    pending->answer.list = pending->request.kind == AnswerKind::List;
    Pending* raw = pending.get();
    byActionId_.emplace(raw->id, raw->handle);
    byHandle_.emplace(raw->handle, std::move(pending));
    return raw;
}

Pending* RequestTable::find(RequestHandle handle) {
    auto it = byHandle_.find(handle);
    return it == byHandle_.end() ? nullptr : it->second.get();
}

Pending* RequestTable::findByActionId(std::string_view id) {
    lookup_.assign(id.data(), id.size());  // no allocation per answer once it is large enough
    auto it = byActionId_.find(lookup_);
    return it == byActionId_.end() ? nullptr : find(it->second);
}

std::unique_ptr<Pending> RequestTable::take(RequestHandle handle) {
    auto it = byHandle_.find(handle);
    if (it == byHandle_.end()) return nullptr;
    std::unique_ptr<Pending> taken = std::move(it->second);
    byHandle_.erase(it);
    byActionId_.erase(taken->id);
    return taken;
}

std::vector<RequestHandle> RequestTable::handles() const {
    std::vector<RequestHandle> all;
    all.reserve(byHandle_.size());
    for (const auto& entry : byHandle_) all.push_back(entry.first);
    return all;
}

bool isOutcomeEvent(std::string_view block) {
    const std::string_view line = firstLine(block);
    constexpr std::string_view kEvent = "Event: ";
    return line.size() == kEvent.size() + kOutcomeEvent.size() && line.substr(0, kEvent.size()) == kEvent &&
           line.substr(kEvent.size()) == kOutcomeEvent;
}

Collected collectBlock(Pending& pending, const std::string& block, std::size_t maxReply) {
    const std::size_t size = pending.answer.collected.size() + pending.response.size() + pending.event.size();
    if (size + block.size() > maxReply) return Collected::TooLarge;
    if (pending.request.kind != AnswerKind::Async) {
        return takeBlock(pending.answer, block) ? Collected::Complete : Collected::More;
    }
    if (isResponse(block) && pending.response.empty()) {
        pending.response = block;
        const bool accepted = text::equalsIgnoreCase(
            std::string(fieldValue(block, "Response:").value_or(std::string_view())), "Success");
        // A refused originate has no outcome to wait for.
        if (!accepted) return Collected::Complete;
    } else if (isOutcomeEvent(block) && pending.event.empty()) {
        pending.event = block;
    }
    return !pending.response.empty() && !pending.event.empty() ? Collected::Complete : Collected::More;
}

void Unclaimed::add(const std::string& block) {
    blocks_.push_back(block);
    bytes_ += block.size();
    while (bytes_ > cap_ && first_ < blocks_.size()) {
        bytes_ -= blocks_[first_].size();
        std::string().swap(blocks_[first_]);
        ++first_;
        ++dropped_;
    }
}

std::vector<std::string> Unclaimed::take(std::size_t* dropped) {
    std::vector<std::string> all;
    all.reserve(blocks_.size() - first_);
    for (std::size_t i = first_; i < blocks_.size(); ++i) all.push_back(std::move(blocks_[i]));
    blocks_.clear();
    first_ = 0;
    bytes_ = 0;
    if (dropped != nullptr) *dropped = dropped_;
    dropped_ = 0;
    return all;
}

}  // namespace ami
