// The Linux directory notifier: deadlines, events, and Close() from another
// thread. Real time is the point of the deadline cases.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/notifier.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

class Watched : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    ASSERT_TRUE(Notifier::Create(&notifier_).ok());
    ASSERT_TRUE(notifier_->Add(dir_.string()).ok());
  }
  void TearDown() override {
    notifier_.reset();
    ScratchTest::TearDown();
  }

  std::unique_ptr<Notifier> notifier_;
};

TEST_F(Watched, DeadlinePassesWithNothingToReport) {
  // A deadline already past only collects what waits: nothing.
  EXPECT_EQ(notifier_->Next(SteadyClock::now() - std::chrono::seconds(1)).type,
            Notice::Type::kTimeout);
  const auto start = SteadyClock::now();
  const auto deadline = start + std::chrono::milliseconds(50);
  EXPECT_EQ(notifier_->Next(deadline).type, Notice::Type::kTimeout);
  const auto end = SteadyClock::now();
  EXPECT_GE(end, deadline);
  EXPECT_LT(end - start, std::chrono::seconds(5));
}

TEST_F(Watched, ChangeBeforeTheDeadlineIsReportedWithItsKinds) {
  const std::string path = (dir_ / "intpos.001").string();
  std::ofstream(path) << "x";
  // Already queued: a deadline in the past still delivers it.
  const Notice created = notifier_->Next(SteadyClock::now() - std::chrono::seconds(1));
  EXPECT_EQ(created.type, Notice::Type::kEvent);
  EXPECT_EQ(created.path, path);
  EXPECT_NE(created.kinds & kCreated, 0u);
  fs::rename(path, dir_ / "other");
  // The write that followed the creation comes first.
  Notice moved;
  do {
    moved = notifier_->Next(SteadyClock::now() + std::chrono::seconds(10));
    ASSERT_EQ(moved.type, Notice::Type::kEvent);
  } while (moved.kinds == kWritten);
  EXPECT_EQ(moved.path, path);
  EXPECT_EQ(moved.kinds, static_cast<unsigned>(kMovedAway));
}

TEST_F(Watched, CloseFromAnotherThreadWakesTheWait) {
  for (const Notifier::Time deadline :
       {Notifier::kNever, SteadyClock::now() + std::chrono::hours(1)}) {
    std::unique_ptr<Notifier> notifier;
    ASSERT_TRUE(Notifier::Create(&notifier).ok());
    ASSERT_TRUE(notifier->Add(dir_.string()).ok());
    auto waited = std::async(std::launch::async, [&] { return notifier->Next(deadline).type; });
    // Closing before the wait begins gives the same answer, so the moment
    // the other thread reaches it does not matter.
    notifier->Close();
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waited.get(), Notice::Type::kEventsClosed);
    EXPECT_EQ(notifier->Next(Notifier::kNever).type, Notice::Type::kEventsClosed);
  }
}

TEST_F(Watched, RemovedDirectoryIsAnErrorThenTheEnd) {
  fs::remove_all(dir_);
  const Notice error = notifier_->Next(SteadyClock::now() + std::chrono::seconds(10));
  ASSERT_EQ(error.type, Notice::Type::kError);
  EXPECT_EQ(error.error.message(), "diretório " + dir_.string() + " removido");
  EXPECT_EQ(notifier_->Next(Notifier::kNever).type, Notice::Type::kEventsClosed);
}

}  // namespace
