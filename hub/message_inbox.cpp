// The inbox of a connection's messages: one handled at a time, the rest waiting in
// arrival order.
#include "hub/session_dispatch.h"

std::optional<MessageInbox::Message> MessageInbox::arrive(Message message) {
    if (!handling_) {
        handling_ = true;
        return message;
    }
    waitingBytes_ += message.text->size();
    waiting_.push_back(std::move(message));
    return std::nullopt;
}

std::optional<MessageInbox::Message> MessageInbox::finished() {
    if (waiting_.empty()) {
        handling_ = false;
        waiting_.shrink_to_fit();
        return std::nullopt;
    }
    Message next = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    waitingBytes_ -= next.text->size();
    return next;
}

std::size_t MessageInbox::drop() {
    std::size_t dropped = waiting_.size();
    waiting_.clear();
    waiting_.shrink_to_fit();
    waitingBytes_ = 0;
    return dropped;
}
