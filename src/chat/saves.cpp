/*
 * Queues single messages in memory in front of another saver, while thread calls go straight
 * through to it. The queue drains through Flush, which a history read, a direct batch and the
 * destructor also run. The pass-through calls do not flush, so a metadata or activity update can
 * reach the store ahead of messages saved before it.
 */
#include "chat/saves.h"

#include "platform/log.h"
#include "platform/refused_write.h"

namespace tolvex::chat {

ChatMessageBuffer::ChatMessageBuffer(std::shared_ptr<services::threads::MessageSaver> store)
    : store_(std::move(store)) {}

// A refused write is said by cause where the request is answered (its own
// flush, which always runs before this one, met it first).
ChatMessageBuffer::~ChatMessageBuffer() {
  // This is the last try: messages the store does not take here are lost with held_.
  if (Error err = Flush(); err && !db::IsRefusedWrite(err)) {
    log::Printf("Error saving conversation messages: {}", err.message());
  }
}

Result<std::string> ChatMessageBuffer::CreateThread(const std::string& title) { return store_->CreateThread(title); }

Result<std::vector<services::threads::Message>> ChatMessageBuffer::GetThreadMessages(const std::string& thread_id) {
  // What stays held is flushed again before the reply, which says a refusal.
  if (Error err = Flush(); err && !db::IsRefusedWrite(err)) {
    log::Printf("Error saving conversation messages: {}", err.message());
  }
  // The read goes ahead even after a failed flush; its answer then lacks the messages still held.
  return store_->GetThreadMessages(thread_id);
}

std::string ChatMessageBuffer::GetThreadTaskID(const std::string& thread_id) {
  return store_->GetThreadTaskID(thread_id);
}

Error ChatMessageBuffer::MergeThreadMetadata(const std::string& thread_id, const json::Json& values) {
  return store_->MergeThreadMetadata(thread_id, values);
}

Error ChatMessageBuffer::SaveMessage(const std::string& thread_id, const std::string& role, const json::Json& content,
                                     const std::optional<std::string>& model, const json::Json* metadata) {
  // Built before the lock is taken, so a concurrent save does not wait for it.
  auto m = services::threads::MakeNewMessage(thread_id, role, content, model, metadata);
  std::lock_guard<std::mutex> lk(mu_);
  held_.push_back(std::move(m));
  return Error();
}

Error ChatMessageBuffer::UpdateThreadActivity(const std::string& thread_id, const std::string& activity,
                                              const std::optional<std::string>& title) {
  return store_->UpdateThreadActivity(thread_id, activity, title);
}

Error ChatMessageBuffer::UpdateThreadMetadata(const std::string& thread_id, const json::Json* metadata) {
  return store_->UpdateThreadMetadata(thread_id, metadata);
}

Error ChatMessageBuffer::SaveBatch(const std::optional<services::threads::NewThread>& thread,
                                   const std::vector<services::threads::NewMessage>& messages, bool* thread_failed) {
  // Held messages are older than this batch and go first. If they fail, the batch is not tried and
  // thread_failed stays as the caller set it.
  if (Error err = Flush()) return err;
  return store_->SaveBatch(thread, messages, thread_failed);
}

Error ChatMessageBuffer::Flush() {
  // The mutex is not recursive, so callers must not hold mu_.
  std::lock_guard<std::mutex> lk(mu_);
  if (held_.empty()) return Error();
  if (Error err = store_->SaveBatch(std::nullopt, held_)) {
    // Never reset, so FlushFailed stays true even after a later flush succeeds.
    flush_failed_ = true;
    return err;
  }
  held_.clear();
  return Error();
}

bool ChatMessageBuffer::FlushFailed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return flush_failed_;
}

}  // namespace tolvex::chat
