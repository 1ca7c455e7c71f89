/*
 * Lets a test script the platform's answers call by call and check the arguments it receives, with
 * no stored apps or instances behind them.
 */
#pragma once
// A GoogleMock double of the apply engine's view of the platform.
#include <gmock/gmock.h>

#include "apply/types.hpp"

namespace ulvane::apply::testing {

class MockApplyClient : public UlvaneClientInterface {
 public:
  // The override qualifier makes the compiler reject this mock as soon as a signature differs from
  // the interface.
  MOCK_METHOD(Result<void>, CreateApp, (const Context&, const sdk::NewAppInput&), (override));
  MOCK_METHOD(Result<void>, CreateAppInstance, (const Context&, const sdk::NewAppInstanceInput&), (override));
  MOCK_METHOD(Result<void>, DeleteApp, (const Context&, const sdk::AppKey&, const std::string&), (override));
  MOCK_METHOD(Result<void>, DeleteAppInstance,
              (const Context&, const sdk::AppInstanceKey&, const std::string&), (override));
  MOCK_METHOD(Result<sdk::App>, ShowApp, (const Context&, const sdk::AppKey&, const std::string&),
              (override));
  // Two keys are passed, one for the instance and one for its app, so an expectation needs a
  // matcher for both as well as for the region.
  MOCK_METHOD(Result<sdk::AppInstance>, ShowAppInstance,
              (const Context&, const sdk::AppInstanceKey&, const sdk::AppKey&, const std::string&),
              (override));
  MOCK_METHOD(Result<void>, UpdateApp, (const Context&, const sdk::UpdateAppInput&), (override));
  MOCK_METHOD(Result<void>, UpdateAppInstance, (const Context&, const sdk::UpdateAppInstanceInput&),
              (override));
};

}  // namespace ulvane::apply::testing
