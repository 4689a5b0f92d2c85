// A test suite that shares one test data server on loopback: started once
// for the suite, with the process's settings pointing at it (its origin and
// credentials), and stopped again at the end with the settings reset.
// Derive the suite's fixture from DataServerSuite; server_ is the server.
#ifndef VIMO_TESTS_SUPPORT_DATA_SERVER_SUITE_H
#define VIMO_TESTS_SUPPORT_DATA_SERVER_SUITE_H

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/dataserver/data_server_fixture.h"
#include "tools/settings.h"

namespace vimo4_test {

class DataServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_ALL);
    server_ = new vimo4::test::DataServer();
    vimo4::Settings s;
    vimo4::uriOrigin(server_->origin(), s.dataServer);
    s.user = server_->user();
    s.password = server_->password();
    vimo4::setSettings(s);
  }
  static void TearDownTestSuite() {
    vimo4::setSettings(vimo4::Settings());
    delete server_;
    server_ = nullptr;
  }

  inline static vimo4::test::DataServer* server_ = nullptr;
};

}  // namespace vimo4_test

#endif  // VIMO_TESTS_SUPPORT_DATA_SERVER_SUITE_H
