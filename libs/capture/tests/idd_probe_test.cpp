// The shared section seen from outside a capture: the probe of its header, and the hook the
// host service runs when the reader starts.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "brimvale/capture/idd_layout.hpp"
#include "brimvale/capture/idd_probe.hpp"
#include "brimvale/capture/select.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/testing/error_text.hpp"
#include "brimvale/testing/idd_producer.hpp"

namespace brimvale::capture {
namespace {

using brimvale::testing::error_text;
using brimvale::testing::IddProducer;
using brimvale::testing::unique_idd_names;

TEST(IddSectionProbe, AbsentPresentOrRefused) {
  EXPECT_EQ(idd_section_present(unique_idd_names()), IddSectionProbe(IddSectionAbsent{}));

  IddProducer producer(unique_idd_names());
  const std::vector<std::uint8_t> pixels(64 * 4 * 32, 0x40);
  producer.publish(64, 32, 64 * 4, pixels);
  producer.publish(64, 32, 64 * 4, pixels);
  EXPECT_EQ(idd_section_present(producer.names()),
            IddSectionProbe(IddSectionHeader{64, 32, static_cast<std::uint32_t>(::getpid()), 2}));

  producer.set_version(1);
  EXPECT_EQ(error_text([&] { (void)idd_section_present(producer.names()); }),
            "IDD shared header magic/version mismatch (magic=0x44494647, version=1); expected 0x44494647/2");
}

// The probe judges the section as the reader does: one that others may write is not read.
TEST(IddSectionProbe, ASectionOthersMayWriteIsAbsent) {
  IddProducer producer(unique_idd_names());
  producer.publish(64, 32, 64 * 4, std::vector<std::uint8_t>(64 * 4 * 32, 0x40));
  ASSERT_EQ(::chmod(("/dev/shm" + producer.names().section).c_str(), 0646), 0);
  log::CaptureLogs logs(log::Filter::parse("brimvale_capture=warn,off"));
  EXPECT_EQ(idd_section_present(producer.names()), IddSectionProbe(IddSectionAbsent{}));
  EXPECT_NE(logs.text().find("IDD shared section " + producer.names().section +
                             " is writable by other accounts (mode 0646); treating the section as absent"),
            std::string::npos)
      << logs.text();
}

TEST(IddSectionProbe, ASectionTooShortForItsHeaderCannotBeMapped) {
  IddProducer producer(unique_idd_names(), 16);
  EXPECT_EQ(error_text([&] { (void)idd_section_present(producer.names()); }),
            "MapViewOfFile failed for " + producer.names().section);
}

TEST(IddStartHook, RunsBeforeTheReaderStartsEachTime) {
  IddProducer producer(unique_idd_names());
  CaptureContext context;
  context.idd = producer.names();
  int placed = 0;
  context.before_idd_start = [&] { ++placed; };
  auto reader = make_idd_capture(context);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(placed, 0);
  reader->start();
  reader->stop();
  reader->start();
  EXPECT_EQ(placed, 2);
  EXPECT_EQ(make_idd_capture(CaptureContext{{}, nullptr, nullptr, unique_idd_names(), {}}), nullptr);
}

}  // namespace
}  // namespace brimvale::capture
