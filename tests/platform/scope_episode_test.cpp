// A kernel scope kept for many episodes (Checkpoint), system threads on
// kept host threads, and the registry copy put back between episodes.
#include <gtest/gtest.h>

#include <string>

#include "nt/dbg.h"
#include "nt/ex.h"
#include "nt/io.h"
#include "nt/ke.h"
#include "nt/ob.h"
#include "nt/ps.h"
#include "nt/zw.h"
#include "sim/debug.h"
#include "sim/executor.h"
#include "sim/object.h"
#include "sim/pool.h"
#include "sim/registry.h"
#include "sim/strings.h"

namespace {

constexpr ULONG kTag = MakePoolTag("Epis");

// Starts from the environment's settings and forces reuseSystemThreads on, so system threads run
// on host threads that are kept between episodes.
sim::ExecutorOptions KeptThreads() {
    sim::ExecutorOptions options = sim::ExecutorOptions::FromEnvironment();
    options.reuseSystemThreads = true;
    return options;
}

VOID WaitForEvent(PVOID context) {
    KeWaitForSingleObject(static_cast<PKEVENT>(context), Executive, KernelMode, FALSE, nullptr);
}

// A system thread that waits for `go`, ended by setting it; its handle is
// closed and its object waited for, as a driver's stop does.
void RunOneSystemThread() {
    // `go` lives on this frame. The function waits for the thread object before returning, so the
    // thread never touches the event after the frame ends.
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaitForEvent, &go),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    // The referenced object stays waitable after the handle is closed on the next line.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

TEST(ScopeEpisodeTest, CheckpointReportsWhatAnEpisodeLeftAndTheNextStartsFresh) {
    sim::KernelScope scope(KeptThreads());
    // This 64-byte block stays allocated through the first Checkpoint and both later reports, and
    // is freed only after Finish.
    PVOID leaked = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
    ASSERT_NE(leaked, nullptr);
    sim::UString name(u"\\Callback\\EpisodeCallback");
    OBJECT_ATTRIBUTES attributes;
    // OBJ_PERMANENT keeps the callback object alive after the dereference below, which is what
    // makes the first Checkpoint list it among the permanent objects.
    InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr, nullptr);
    PCALLBACK_OBJECT callback = nullptr;
    ASSERT_EQ(ExCreateCallback(&callback, &attributes, TRUE, TRUE), STATUS_SUCCESS);
    ObDereferenceObject(callback);
    DbgPrint("episode one\n");
    LARGE_INTEGER second;
    // A negative time is relative, so this delays one second of simulated time, which the
    // Checkpoint must undo.
    second.QuadPart = -sim::kTicksPerSecond;
    KeDelayExecutionThread(KernelMode, FALSE, &second);

    // Besides reporting the extra block and the object name in upper case, the Checkpoint has to
    // clear the permanent objects, drop the debug output and put the clock back to boot time, as
    // the checks below require.
    const sim::ScopeReport first = scope.Checkpoint();
    EXPECT_NE(first.problems.find("pool blocks left at the end (1 more"), std::string::npos) << first.problems;
    EXPECT_NE(first.permanentObjects.find("EPISODECALLBACK"), std::string::npos) << first.permanentObjects;
    EXPECT_EQ(sim::ObPermanentCount(), 0u);
    EXPECT_TRUE(sim::DebugOutput().empty());
    EXPECT_EQ(sim::Now(), sim::kBootInterruptTime);

    // The leaked block is now part of the baseline: a clean episode is clean.
    RunOneSystemThread();
    EXPECT_TRUE(scope.Checkpoint().Clean());
    EXPECT_TRUE(scope.Finish().Clean());
    ExFreePoolWithTag(leaked, kTag);
}

TEST(ScopeEpisodeTest, SystemThreadsOnKeptHostThreadsEndAsTheirOwnWould) {
    sim::KernelScope scope(KeptThreads());
    // Each episode must end with the same number of managed threads, so kept host threads are
    // reused rather than piling up over the 20 rounds.
    const int managed = sim::ManagedThreadCount();
    for (int i = 0; i < 20; ++i) {
        RunOneSystemThread();
        const sim::ScopeReport report = scope.Checkpoint();
        ASSERT_TRUE(report.Clean()) << "episode " << i << ":\n" << report.problems;
        EXPECT_EQ(sim::ManagedThreadCount(), managed);
    }
    EXPECT_TRUE(scope.Finish().Clean());
}

TEST(ScopeEpisodeTest, RegistryCopyPutsTheTreeBack) {
    const std::u16string kKey = u"\\Registry\\Machine\\SOFTWARE\\Episode";
    // This test drives the registry directly, without a KernelScope.
    sim::RegistryReset();
    ASSERT_EQ(sim::RegistrySetDword(kKey, u"Kept", 7), STATUS_SUCCESS);
    const std::string before = sim::RegistryImage();
    const auto copy = sim::RegistryTakeCopy();
    const uint64_t changes = sim::RegistryChangeCount();
    // Taking a copy does not count as a change.
    EXPECT_EQ(sim::RegistryChangeCount(), changes);

    ASSERT_EQ(sim::RegistrySetDword(kKey, u"Kept", 8), STATUS_SUCCESS);
    ASSERT_EQ(sim::RegistrySetDword(kKey + u"\\Sub", u"New", 1), STATUS_SUCCESS);
    EXPECT_NE(sim::RegistryChangeCount(), changes);
    // Restoring undoes both the changed value and the key that was created after the copy was
    // taken.
    sim::RegistryRestoreCopy(*copy);
    EXPECT_EQ(sim::RegistryImage(), before);
    EXPECT_FALSE(sim::RegistryKeyExists(kKey + u"\\Sub"));

    // The copy stays as it was taken: it can be put back again.
    ASSERT_EQ(sim::RegistryDeleteTree(kKey), STATUS_SUCCESS);
    sim::RegistryRestoreCopy(*copy);
    EXPECT_EQ(sim::RegistryImage(), before);
    // The Episode key would otherwise stay visible to later tests.
    sim::RegistryReset();
}

}  // namespace
