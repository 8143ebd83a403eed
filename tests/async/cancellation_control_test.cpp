/*
 * Drives one cancellable piece of work on a single thread and compares the order in which its
 * hooks were called. A subclass writes each hook call to a log, and a function called from inside
 * Run lets a test cancel or perform again while the work is running.
 */
#include "async/cancellation_control.h"

#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class RecordingWork : public Async::CancellationControl {
public:
    std::string Log;
    std::function<void()> DuringRun;

protected:
    void Run() override {
        Log += "run;";
        if (DuringRun)
            DuringRun();
    }
    void CancelWhileRunning() override { Log += "cancel-while-running;"; }
    void CancelBeforeRun() override { Log += "cancel-before-run;"; }
};

TEST(CancellationControl, CancelBeforeRunWins) {
    RecordingWork work;
    work.Cancel();
    work.Cancel();
    work.TryPerform();
    EXPECT_EQ(work.Log, "cancel-before-run;");
}

TEST(CancellationControl, CancelDuringRunAsksOnce) {
    RecordingWork work;
    work.DuringRun = [&] {
        work.Cancel();
        work.Cancel();
    };
    work.TryPerform();
    // A third request, after Run has returned, adds nothing to the log.
    work.Cancel();
    EXPECT_EQ(work.Log, "run;cancel-while-running;");
}

TEST(CancellationControl, RunWithoutCancel) {
    RecordingWork work;
    work.TryPerform();
    EXPECT_EQ(work.Log, "run;");
}

TEST(CancellationControl, SecondTryPerformIsReported) {
    TestSupport::ExpectAssertions();
    RecordingWork work;
    // If the nested call ran the work again, it would call itself without end.
    work.DuringRun = [&] { work.TryPerform(); };
    work.TryPerform();
    EXPECT_EQ(work.Log, "run;");
    EXPECT_NE(TestSupport::AssertionLog().find("!\"Client logic broken: multiple TryPerform()\""),
              std::string::npos);
}

}  // namespace
