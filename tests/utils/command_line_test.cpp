/*
 * Checks the exact text print_params writes, by capturing standard output around the call and
 * comparing the whole string.
 */
#include "utils/command_line.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

std::string listing(const std::map<std::string, std::string>& params) {
  ::testing::internal::CaptureStdout();
  vimo4::print_params(params);
  return ::testing::internal::GetCapturedStdout();
}

TEST(PrintParams, KeysInByteOrderPaddedTo42) {
  // The map sorts these whatever their order here: capital T (0x54) puts kernel_descriptor_T
  // before kernel_descriptor_scale_one (s is 0x73).
  const std::map<std::string, std::string> params = {
      {"kernel_descriptor_scale_one", "1.2"},
      {"kernel_descriptor_T", "0.01"},
      {"global_nb_threads", "4"},
      {"kernel_ivf_use_text_score", ""},  // 25 characters: 17 blanks
      {"rsc_ressource_name_log_request_image_uri", "http://h/x y"},  // 40: 2 blanks
  };
  // global_nb_threads has 17 characters, so 25 blanks follow; the empty value keeps its padding.
  const std::string want =
      "\tglobal_nb_threads                         4\n"
      "\tkernel_descriptor_T                       0.01\n"
      "\tkernel_descriptor_scale_one               1.2\n"
      "\tkernel_ivf_use_text_score                 \n"
      "\trsc_ressource_name_log_request_image_uri  http://h/x y\n";
  EXPECT_EQ(listing(params), want);
}

TEST(PrintParams, EmptyMapPrintsNothing) { EXPECT_EQ(listing({}), ""); }

}  // namespace
