/*
 * Appends what is reported to in-memory records and hands out copies of them, all under one mutex,
 * so that a test can read while another thread still reports.
 */
#include "support/TestSink.h"

#include "base/Text.h"

namespace purgant::testing {

// Goes to the statuses, not to the transcript. No lock is taken here, because setStatus takes it
// and std::mutex cannot be locked twice by one thread.
void TestSink::showInfo(const char16_t* text, int) { setStatus(text, 0); }

void TestSink::writeFinding(const char16_t* head, const char16_t* tail, int) {
  std::lock_guard lock(mutex_);
  console_ += u"<b>";
  if (head) console_ += head;
  if (tail) console_ += tail;
  console_ += u"</b>";
}

void TestSink::write(const char16_t* text, int) {
  std::lock_guard lock(mutex_);
  if (text) console_ += text;
}

void TestSink::setStatus(const char16_t* text, int) {
  std::lock_guard lock(mutex_);
  statuses_.emplace_back(text ? text : u"");
}

void TestSink::scanFinished(int code) {
  std::lock_guard lock(mutex_);
  finished_.push_back(code);
}

std::u16string TestSink::transcript() const {
  std::lock_guard lock(mutex_);
  return console_;
}

std::string TestSink::text() const { return toUtf8(transcript()); }

std::vector<std::u16string> TestSink::statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

std::vector<int> TestSink::finishedCodes() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

}  // namespace purgant::testing
