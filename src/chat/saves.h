// The saver of one chat request. The conversation engine saves the
// assistant's messages and the tool results of every turn through it; they
// are held in memory and written as one durable commit by Flush, which runs
// before "done" is written (or before the JSON reply is built). Everything
// else goes straight to the store; a read of a thread's messages flushes
// first, so it sees what was saved.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "services/threads/store.h"

namespace tolvex::chat {

class ChatMessageBuffer : public services::threads::MessageSaver {
 public:
  explicit ChatMessageBuffer(std::shared_ptr<services::threads::MessageSaver> store);
  // Flushes what is still held (a request that left by an unexpected path).
  ~ChatMessageBuffer() override;

  Result<std::string> CreateThread(const std::string& title) override;
  Result<std::vector<services::threads::Message>> GetThreadMessages(const std::string& thread_id) override;
  std::string GetThreadTaskID(const std::string& thread_id) override;
  Error MergeThreadMetadata(const std::string& thread_id, const json::Json& values) override;
  // Held until Flush; answers no error.
  Error SaveMessage(const std::string& thread_id, const std::string& role, const json::Json& content,
                    const std::optional<std::string>& model, const json::Json* metadata) override;
  Error UpdateThreadActivity(const std::string& thread_id, const std::string& activity,
                             const std::optional<std::string>& title) override;
  Error UpdateThreadMetadata(const std::string& thread_id, const json::Json* metadata) override;
  Error SaveBatch(const std::optional<services::threads::NewThread>& thread,
                  const std::vector<services::threads::NewMessage>& messages, bool* thread_failed = nullptr) override;
  // One commit of everything held; nothing to do when nothing is held. When
  // the commit fails the messages stay held for the next Flush.
  Error Flush() override;
  // Whether any flush of this buffer has failed.
  bool FlushFailed() const;

 private:
  std::shared_ptr<services::threads::MessageSaver> store_;
  mutable std::mutex mu_;  // held across a flush, so batches reach the store in order
  std::vector<services::threads::NewMessage> held_;
  bool flush_failed_ = false;  // guarded by mu_
};

}  // namespace tolvex::chat
