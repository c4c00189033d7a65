// The host program on a device whose capture setting has two data
// endpoints of one direction (the driver's side of such settings is
// stream_endpoints_test.cpp).
#include <gtest/gtest.h>

#include <sstream>

#include "tests/e2e/e2e_fixture.h"
#include "tests/fakes/stream/formats.h"
#include "tools/host/host_cli.h"
#include "tools/host/wav_io.h"

namespace e2etest {
namespace {

const std::string kFixtures = std::string(E2E_SOURCE_DIR) + "/tests/fixtures/usb/";

// `record --mic-wav` on a capture setting with a second IN endpoint: the
// file comes back, from the first endpoint, the one the device sends it
// from.
TEST(StreamEndpointsHostTest, RecordMicWavOnASettingWithTwoInEndpointsRecordsTheFile) {
    const std::string dir = TestDirectory("two-in-mic-wav");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const std::string micWav = dir + "/mic.wav", out = dir + "/out.wav";
    const std::vector<uint8_t> pcm = NonSilentRamp(24000, 1);
    {
        host::WavWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(micWav, streamfakes::PcmFormat(1, 48000, 16), &error)) << error;
        writer.Write(pcm.data(), pcm.size());
        ASSERT_TRUE(writer.Finish(&error)) << error;
    }
    std::ostringstream sout, serr;
    EXPECT_EQ(host::RunHost({"--device", kFixtures + "uac1_headset_two_mic_endpoints.txt", "--mic-wav", micWav,
                             "--quiet", "record", "--seconds", "0.5", "--out", out},
                            sout, serr),
              host::kExitOk)
        << serr.str();
    host::WavReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(out, &error)) << error;
    std::vector<uint8_t> recorded((size_t)reader.Bytes());
    recorded.resize(reader.Read(recorded.data(), recorded.size()));
    EXPECT_TRUE(recorded == pcm) << "the recording is not the file";
}

}  // namespace
}  // namespace e2etest
