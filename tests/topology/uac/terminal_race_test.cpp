// An output terminal's current type taken from the device by the status
// thread's control change while a request or a stream asks for it: every
// type read is one the terminal had. LABEL tsan runs it under
// ThreadSanitizer, where the type touched without its guard is reported.
#include <atomic>

#include "sim/executor.h"
#include "tests/topology/uac/uac_fixture.h"
#include "topology/uac1_terminals.h"

namespace uactest {
namespace {

class TerminalRaceTest : public UacTest {};

TEST_F(TerminalRaceTest, TypeChangedByTheDeviceWhileItIsAskedFor) {
    constexpr int kRounds = 200;
    constexpr USHORT kDeviceTypes[] = {0x0301, 0x0302};  // speaker, headphones
    ASSERT_EQ(BuildAll(), STATUS_SUCCESS);
    ITerminal* terminal = As<ITerminal>(static_cast<IUacUnit*>(Entity(3)), IID_ITerminal);
    ASSERT_NE(terminal, nullptr);
    // The device switches between its two types; the status thread takes
    // each switch from it while this thread reads the type until it ends.
    std::atomic<bool> done{false};
    sim::TestThread status("status", [&] {
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_TRUE(uac().SelectTerminalType(3, kDeviceTypes[i & 1])) << "round " << i;
            ULONG nodeId = 0;
            EXPECT_EQ(Entity(3)->OnControlChange(0, 0, &nodeId), STATUS_SUCCESS) << "round " << i;
        }
        done = true;
    });
    for (long reads = 0; !done; ++reads) {
        ULONG type = 99;
        EXPECT_EQ(terminal->GetType(&type), STATUS_SUCCESS);
        if (type == ENDPOINT_SPK || type == ENDPOINT_HP) continue;
        ADD_FAILURE() << type << " in read " << reads;
        break;
    }
    status.Join();
    ULONG type = 99;
    terminal->GetType(&type);
    EXPECT_EQ(type, (ULONG)ENDPOINT_HP);
}

}  // namespace
}  // namespace uactest
