/*
 * Stands in for the platform in the executor and planner tests, answering each call as the test's
 * EXPECT_CALL lays down. The executor tests expect only the two deletions and the planner tests
 * only the two lookups; wrapped in StrictMock, any other call fails.
 */
#pragma once
// A GoogleMock double of the deletion engine's view of the platform.
#include <gmock/gmock.h>

#include "deletion/types.hpp"

namespace ulvane::deletion::testing {

class MockDeletionClient : public UlvaneClientInterface {
 public:
  MOCK_METHOD(Result<void>, DeleteApp, (const Context&, const sdk::AppKey&, const std::string&), (override));
  MOCK_METHOD(Result<void>, DeleteAppInstance,
              (const Context&, const sdk::AppInstanceKey&, const std::string&), (override));
  MOCK_METHOD(Result<sdk::App>, ShowApp, (const Context&, const sdk::AppKey&, const std::string&),
              (override));
  MOCK_METHOD(Result<std::vector<sdk::AppInstance>>, ShowAppInstances,
              (const Context&, const sdk::AppInstanceKey&, const sdk::AppKey&, const std::string&),
              (override));
};

}  // namespace ulvane::deletion::testing
