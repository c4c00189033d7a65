// A topology port's event list reached first by two threads at once, as a
// property request and the status thread's event reach a new port: both
// events enabled on it stay on the one list and are signalled. Under
// ThreadSanitizer (label tsan) nothing may race on the list's making.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/ks/ks_portcls_hooks.h"
#include "portcls/portcls.h"
#include "sim/executor.h"
#include "platform/portcls/sim_portcls.h"
#include "tests/support/kernel_test.h"

namespace {

const GUID kSet = {0xC0C0C0C0, 3, 4, {1, 2, 3, 4, 5, 6, 7, 8}};

class PortEventsRaceTest : public sim::KernelTest {
protected:
    void SetUp() override {
        sim::KernelTest::SetUp();
        KsInstallTopologyFilterHooks();
    }
    void TearDown() override {
        sim::PcResetState();
        sim::KernelTest::TearDown();
    }
};

struct EnabledEvent {
    EnabledEvent() {
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        entry.Set = kSet;
        entry.NodeId = 1;
        entry.PinId = KSFILTER_NODE;
        entry.Event = &event;
    }
    KEVENT event;
    KSEVENT_ENTRY entry = {};
};

TEST_F(PortEventsRaceTest, TwoFirstUsesKeepBothEventsOnOneList) {
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        PPORT port = nullptr;
        ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
        PPORTEVENTS events = nullptr;
        ASSERT_EQ(port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&events)), STATUS_SUCCESS);
        EnabledEvent first, second;
        std::atomic<int> ready{0};
        auto add = [&](EnabledEvent* enabled) {
            ++ready;
            while (ready.load() < 2) {
            }
            events->AddEventToEventList(&enabled->entry);
        };
        {
            sim::TestThread a("port-events-a", [&] { add(&first); });
            sim::TestThread b("port-events-b", [&] { add(&second); });
            a.Join();
            b.Join();
        }
        GUID set = kSet;
        events->GenerateEventList(&set, 0, FALSE, KSFILTER_NODE, TRUE, 1);
        EXPECT_EQ(KeReadStateEvent(&first.event), 1) << "round " << round;
        EXPECT_EQ(KeReadStateEvent(&second.event), 1) << "round " << round;
        events->Release();
        port->Release();
    }
}

}  // namespace
