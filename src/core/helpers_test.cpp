/*
 * Checks the small helpers on null, empty and extreme input, then the process title, which is
 * written over a hand-made argument area.
 */
#include "core/helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/process.h"

namespace {

TEST(Helpers, FieldConversions) {
  EXPECT_EQ(field_to_int64(nullptr), 0);
  EXPECT_EQ(field_to_int64(""), 0);
  // Above 4294967295, so a conversion through 32 bits would change it.
  EXPECT_EQ(field_to_int64("18446744073"), 18446744073LL);
  EXPECT_EQ(field_to_int64("-12abc"), -12);
  EXPECT_DOUBLE_EQ(field_to_double(nullptr), 0.0);
  EXPECT_DOUBLE_EQ(field_to_double("2.5"), 2.5);
}

TEST(Helpers, IpToString) {
  char buf[16];
  EXPECT_STREQ(ip_to_string(0xC0A80001u, buf), "192.168.0.1");
  EXPECT_STREQ(ip_to_string(0xFFFFFFFFu, buf), "255.255.255.255");
  EXPECT_STREQ(ip_to_string(0, buf), "0.0.0.0");
}

TEST(Helpers, ZallocZeroesAndAcceptsZero) {
  auto* p = static_cast<unsigned char*>(zalloc(64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  free(p);
  void* q = zalloc(0);
  EXPECT_NE(q, nullptr);
  free(q);
}

TEST(Helpers, ProcessTitleFitsOrIsRefused) {
  char area[] = "velmd\0-d\0-c\0test.conf";  // argument area of 21 bytes
  // The pointers follow the string starts: 5 + 1 = 6, then 9, then 12. The last argument's 9
  // characters end at 21.
  char* argv[] = {area, area + 6, area + 9, area + 12, nullptr};
  int cached = 0;
  EXPECT_EQ(set_process_title(4, argv, &cached, "velmd: w2055"), 0);
  EXPECT_EQ(cached, 21);
  EXPECT_STREQ(area, "velmd: w2055");
  // This byte held the last "f" of test.conf, so a zero here shows that the title did not leave
  // the old tail behind.
  EXPECT_EQ(area[20], '\0');
  EXPECT_EQ(set_process_title(4, argv, &cached, "velmd: a title far too long"), 1);
  EXPECT_STREQ(area, "velmd: w2055");

  char small[] = "velmd";
  char* argv2[] = {small, nullptr};
  int cached2 = 0;
  EXPECT_EQ(set_process_title(1, argv2, &cached2, "velmd: w2055"), 1);
  EXPECT_STREQ(small, "velmd");
}

}  // namespace
