/*
 * Stores the requests in flight in reusable slots and finds them by handle, by ActionID or by
 * deadline. enter fills a slot, adds it to a hash index over ActionIDs and links it into one of
 * two deadline lists; take undoes both links and voids the handle, and release clears the slot for
 * reuse. A request must be taken before it is released, and its contents stay readable in between.
 * The functions at the end gather the blocks of a reply until it is complete and keep a bounded
 * store of unclaimed blocks.
 */
#include "ami/requests.h"

#include <initializer_list>
#include <utility>

#include "text/text.h"

namespace ami {

namespace {

// ActionIDs of the sequence's form are keyed by their number; others (given
// by hand) by a hash of their text, with the top bit set.
constexpr std::uint64_t kForeignKey = std::uint64_t{1} << 63;
// A power of two, and doubling keeps it one: size - 1 serves as the bit mask for places in the
// index.
constexpr std::size_t kFirstIndexSize = 16;

// Two texts can hash to the same key, so findSlot compares the text as well.
std::uint64_t foreignKey(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash | kForeignKey;
}

}  // namespace

// The multiplication spreads consecutive ActionID numbers over the index, and the shift uses the
// better mixed upper half. index_ must not be empty, or the mask would be all ones.
std::size_t RequestTable::home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (index_.size() - 1);
}

// Probes place by place from the key's home up to the first empty one. The index is at most half
// full, so an empty place exists and the loop ends.
std::uint32_t RequestTable::findSlot(std::uint64_t key, ActionId id, std::string_view text) const {
    if (index_.empty()) return kNoSlot;
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = home(key); index_[i].slot != kNoSlot; i = (i + 1) & mask) {
        if (index_[i].key != key) continue;
        const Pending& p = *slots_[index_[i].slot];
        const bool same = id.valid() ? p.foreignId.empty() && p.id.number == id.number && p.id.digits == id.digits
                                     : p.foreignId == text;
        if (same) return index_[i].slot;
    }
    return kNoSlot;
}

// Grows before the index would be more than half full: with 16 places the eighth entry fits (8 * 2
// = 16), the ninth (18) doubles it to 32. The recursive calls count indexed_ up again from zero
// and cannot grow it a second time.
void RequestTable::index(std::uint64_t key, std::uint32_t slot) {
    if ((indexed_ + 1) * 2 > index_.size()) {
        // Grows, and the live requests are indexed again.
        std::vector<Index> old;
        old.swap(index_);
        index_.assign(old.empty() ? kFirstIndexSize : old.size() * 2, Index());
        indexed_ = 0;
        for (const Index& entry : old) {
            if (entry.slot != kNoSlot) index(entry.key, entry.slot);
        }
    }
    const std::size_t mask = index_.size() - 1;
    std::size_t i = home(key);
    while (index_[i].slot != kNoSlot) i = (i + 1) & mask;
    index_[i] = Index{key, slot};
    ++indexed_;
}

// Searches by slot, since a live request has exactly one entry. Simply emptying that place would
// cut the probe chain for entries stored behind it.
void RequestTable::unindex(const Pending& pending) {
    if (index_.empty()) return;
    const std::size_t mask = index_.size() - 1;
    std::size_t i = home(pending.key);
    while (index_[i].slot != pending.slot) {
        if (index_[i].slot == kNoSlot) return;
        i = (i + 1) & mask;
    }
    // Entries further on that may no longer be found past the gap move back into it.
    for (std::size_t j = (i + 1) & mask; index_[j].slot != kNoSlot; j = (j + 1) & mask) {
        const std::size_t k = home(index_[j].key);
        // True when the entry's home lies after the gap, so a probe for it never crosses the gap
        // and it may stay. The second form handles wrap-around: with 16 places, a gap at 14 and an
        // entry at 0, home 15 stays but home 14 moves into the gap.
        const bool between = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (between) continue;
        index_[i] = index_[j];
        i = j;
    }
    index_[i] = Index();
    --indexed_;
}

// Equal deadlines keep their order of entry, as the walk passes only later ones. With 100 and 300
// in the list, 200 steps over 300 and goes in behind 100.
void RequestTable::order(Pending& pending) {
    Order& list = pending.extraWait ? extra_ : plain_;
    // From the back: the requests of one wait come in deadline order.
    std::uint32_t after = list.last;
    while (after != kNoSlot && slots_[after]->due > pending.due) after = slots_[after]->earlier;
    pending.earlier = after;
    pending.later = after == kNoSlot ? list.first : slots_[after]->later;
    if (after == kNoSlot) {
        list.first = pending.slot;
    } else {
        slots_[after]->later = pending.slot;
    }
    if (pending.later == kNoSlot) {
        list.last = pending.slot;
    } else {
        slots_[pending.later]->earlier = pending.slot;
    }
}

// Picks the list by extraWait, which therefore must not change while the request is entered.
void RequestTable::unorder(Pending& pending) {
    Order& list = pending.extraWait ? extra_ : plain_;
    if (pending.earlier == kNoSlot) {
        list.first = pending.later;
    } else {
        slots_[pending.earlier]->later = pending.later;
    }
    if (pending.later == kNoSlot) {
        list.last = pending.earlier;
    } else {
        slots_[pending.later]->earlier = pending.earlier;
    }
    pending.earlier = kNoSlot;
    pending.later = kNoSlot;
}

// Returns null, with nothing stored, when the request has no ActionID or a live request already
// uses the same one.
Pending* RequestTable::enter(Request request, bool internal, std::int64_t due) {
    ActionId id = request.id;
    std::string_view text;
    if (!id.valid()) {
        text = fieldValue(request.action, "ActionID:").value_or(std::string_view());
        if (text.empty()) return nullptr;
        id = readActionId(text);
    }
    const std::uint64_t key = id.valid() ? id.number : foreignKey(text);
    if (findSlot(key, id, text) != kNoSlot) return nullptr;
    std::uint32_t slot = 0;
    if (free_.empty()) {
        slot = static_cast<std::uint32_t>(slots_.size());
        // Each request is allocated on its own, so pointers to it stay valid when slots_ grows.
        slots_.push_back(std::make_unique<Pending>());
        slots_.back()->slot = slot;
    } else {
        slot = free_.back();
        free_.pop_back();
    }
    Pending& pending = *slots_[slot];
    // Skips zero when the count wraps, so that a handle is never 0, not even for slot 0.
    if (++pending.uses == 0) pending.uses = 1;
    // The use count sits above the slot number: a handle kept from an earlier use of the slot no
    // longer matches.
    pending.handle = (static_cast<std::uint64_t>(pending.uses) << 32) | slot;
    pending.id = id;
    // Must come before the move below: text can point into request.action.
    if (!id.valid()) pending.foreignId.assign(text.data(), text.size());
    pending.key = key;
    pending.request = std::move(request);
    pending.internal = internal;
    pending.answer.list = pending.request.kind == AnswerKind::List;
    pending.due = due;
    pending.extraWait = pending.request.extraWaitMs > 0;
    index(key, slot);
    order(pending);
    ++live_;
    return &pending;
}

// Handle 0 is refused first, because it would name slot 0 and match whenever that slot has been
// taken.
Pending* RequestTable::find(RequestHandle handle) {
    const std::uint64_t slot = handle & 0xffffffffu;
    if (handle == 0 || slot >= slots_.size()) return nullptr;
    Pending* pending = slots_[static_cast<std::size_t>(slot)].get();
    return pending->handle == handle ? pending : nullptr;
}

Pending* RequestTable::findByActionId(std::string_view text) {
    const ActionId id = readActionId(text);
    const std::uint32_t slot = findSlot(id.valid() ? id.number : foreignKey(text), id, text);
    return slot == kNoSlot ? nullptr : slots_[slot].get();
}

// The slot is not yet free, so requests entered before release cannot overwrite it. A second take
// of the same handle gives null, which lets a request end only once.
Pending* RequestTable::take(RequestHandle handle) {
    Pending* pending = find(handle);
    if (pending == nullptr) return nullptr;
    unindex(*pending);
    unorder(*pending);
    pending->handle = 0;
    --live_;
    return pending;
}

// Call once for each take, or the slot would be handed out twice. The use count is kept, since
// enter counts on from it.
void RequestTable::release(Pending& taken) {
    // Its buffers keep their room for the next request of this slot.
    taken.request.action.clear();
    taken.request.id = ActionId();
    taken.request.login = LinkLogin();
    taken.request.kind = AnswerKind::Plain;
    taken.request.effect = LinkEffect::None;
    taken.request.extraWaitMs = 0;
    taken.id = ActionId();
    taken.foreignId.clear();
    taken.target = ResultTarget();
    taken.done = nullptr;
    taken.answer.list = false;
    taken.answer.responseSeen = false;
    taken.answer.collected.clear();
    taken.response.clear();
    taken.event.clear();
    taken.session = 0;
    taken.sent = false;
    taken.internal = false;
    free_.push_back(taken.slot);
}

// A snapshot in slot order, not by age; requests may end while the caller walks it.
std::vector<RequestHandle> RequestTable::handles() const {
    std::vector<RequestHandle> all;
    all.reserve(live_);
    for (const auto& slot : slots_) {
        if (slot->handle != 0) all.push_back(slot->handle);
    }
    return all;
}

std::int64_t RequestTable::earliestDue() const {
    const std::int64_t plain = plain_.first == kNoSlot ? 0 : slots_[plain_.first]->due;
    const std::int64_t extra = extra_.first == kNoSlot ? 0 : slots_[extra_.first]->due;
    // 0 stands for an empty list, so the sum is the other list's deadline, or 0 when both are
    // empty.
    if (plain == 0 || extra == 0) return plain + extra;
    return plain < extra ? plain : extra;
}

// Looks at the list heads only, as each list is sorted. It removes nothing: the caller must take
// the request before asking again, or it gets the same handle.
RequestHandle RequestTable::expired(std::int64_t now) const {
    for (const Order* list : {&plain_, &extra_}) {
        if (list->first != kNoSlot && slots_[list->first]->due <= now) return slots_[list->first]->handle;
    }
    return 0;
}

bool isOutcomeEvent(std::string_view block) {
    const std::string_view line = firstLine(block);
    constexpr std::string_view kEvent = "Event: ";
    return line.size() == kEvent.size() + kOutcomeEvent.size() && line.substr(0, kEvent.size()) == kEvent &&
           line.substr(kEvent.size()) == kOutcomeEvent;
}

// The limit is checked before anything is stored: with maxReply 1000 and 900 collected, a block of
// 100 still fits and one of 101 is TooLarge.
Collected collectBlock(Pending& pending, std::string_view block, std::size_t maxReply) {
    const std::size_t size = pending.answer.collected.size() + pending.response.size() + pending.event.size();
    if (size + block.size() > maxReply) return Collected::TooLarge;
    if (pending.request.kind != AnswerKind::Async) {
        return takeBlock(pending.answer, block) ? Collected::Complete : Collected::More;
    }
    // The response and the event may come in either order. The first of each is kept, and other
    // blocks are ignored.
    if (isResponse(block) && pending.response.empty()) {
        pending.response.assign(block.data(), block.size());
        const bool accepted =
            text::equalsIgnoreCase(fieldValue(block, "Response:").value_or(std::string_view()), "Success");
        // A refused originate has no outcome to wait for.
        if (!accepted) return Collected::Complete;
    } else if (isOutcomeEvent(block) && pending.event.empty()) {
        pending.event.assign(block.data(), block.size());
    }
    return !pending.response.empty() && !pending.event.empty() ? Collected::Complete : Collected::More;
}

// Drops from the oldest end until the rest fits: with a cap of 100, adding 50 to 60 drops the 60.
// A block larger than the cap is itself dropped.
void Unclaimed::add(const std::string& block) {
    blocks_.push_back(block);
    bytes_ += block.size();
    while (bytes_ > cap_ && first_ < blocks_.size()) {
        bytes_ -= blocks_[first_].size();
        // The swap gives the memory back, which clear() need not do; the empty string stays so
        // that nothing has to shift.
        std::string().swap(blocks_[first_]);
        ++first_;
        ++dropped_;
    }
}

// Hands over the blocks still kept, oldest first. The dropped count restarts from zero even when
// the caller does not ask for it.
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
