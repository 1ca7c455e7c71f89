// The operations of the response-stream records and the platform error value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/codec/json.hpp"
#include "sdk/errors.hpp"
#include "sdk/records.hpp"

namespace ulvane::sdk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Decodes one stream line under the version 2 rules. A decode failure is recorded without stopping
// the test, and the caller gets a default record, so later expectations may fail as well. The
// error text is read only when the check fails, because a successful result has no error to ask
// for.
Response<App> line(std::string json) {
  auto r = DecodeJSON<Response<App>>(json, ApiVersion::V2);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : Response<App>{};
}

TEST(ResultResponse, ErrorFromCode400) {
  struct Case {
    int64_t code;
    bool isError;
  };
  // 399 and 400 sit on either side of the threshold. Code 0, the value of a result that carries no
  // code, must not count as an error.
  for (const Case& c :
       {Case{0, false}, Case{200, false}, Case{399, false}, Case{400, true}, Case{503, true}}) {
    ResultResponse r{{"m", c.code}};
    EXPECT_EQ(r.IsError(), c.isError) << c.code;
    EXPECT_EQ(r.GetCode(), c.code);
    EXPECT_EQ(r.GetMessage(), "m");
  }
}

TEST(Response, MessageLinesAreNotData) {
  Response<App> progress = line(R"({"data":{"message":"Creating"}})");
  EXPECT_TRUE(progress.IsMessage());
  EXPECT_FALSE(progress.HasData());

  Response<App> data = line(R"({"data":{"key":{"organization":"acme"}}})");
  EXPECT_FALSE(data.IsMessage());
  EXPECT_TRUE(data.HasData());

  // A line with a result and no data still counts as data, so HasData here means "not a progress
  // message" and not "a data object was present".
  Response<App> result = line(R"({"result":{"message":"done","code":200}})");
  EXPECT_TRUE(result.HasData());
  EXPECT_EQ(result.GetMessage(), "done");
  EXPECT_EQ(result.GetCode(), 200);
  EXPECT_FALSE(result.IsError());

  // Sets the field directly, without the decoder, to show that IsMessage works from the record's
  // contents and for instances too.
  Response<AppInstance> inst;
  inst.Data.Msg.Message = "Ready";
  EXPECT_TRUE(inst.IsMessage());
}

TEST(Responses, SuccessNeedsNoErrorsAndAStatusBelow400) {
  struct Case {
    int64_t status;
    bool withError;
    bool successful;
  };
  // Success has a lower bound as well: 199 fails, 200 and 399 pass, 400 fails. The last case shows
  // that one entry in Errors outweighs a good status.
  for (const Case& c : {Case{199, false, false}, Case{200, false, true}, Case{399, false, true},
                        Case{400, false, false}, Case{200, true, false}}) {
    Responses<App> rs;
    rs.StatusCode = c.status;
    if (c.withError) rs.Errors.push_back(Error("server responded with: CreateError"));
    EXPECT_EQ(rs.IsSuccessful(), c.successful) << c.status << " " << c.withError;
    // Error() must hold a value exactly when IsSuccessful() is false, so callers may test either
    // one.
    EXPECT_EQ(rs.Error().has_value(), !c.successful);
  }
}

TEST(Responses, DataAndMessagesInStreamOrder) {
  Responses<App> rs;
  rs.StatusCode = 200;
  // Lines one and three carry a data message, so they give no record. Lines two, four and five
  // give "one", "two" and an empty app: three records. Line three adds two messages, its data
  // message before its result message, which makes four in total.
  rs.Responses = {line(R"({"data":{"message":"Creating"}})"),
                  line(R"({"data":{"key":{"organization":"a","name":"one"}}})"),
                  line(R"({"data":{"message":"Still creating"},"result":{"message":"half","code":0}})"),
                  line(R"({"data":{"key":{"organization":"a","name":"two"}}})"),
                  line(R"({"result":{"message":"done","code":200}})")};
  auto data = rs.GetData();
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].Key.Name, "one");
  EXPECT_EQ(data[1].Key.Name, "two");
  // A line with only a result counts as an empty record.
  EXPECT_EQ(EncodeJSON(data[2], ApiVersion::V2).value(), EncodeJSON(App{}, ApiVersion::V2).value());
  EXPECT_THAT(rs.GetMessages(), ElementsAre("Creating", "Still creating", "half", "done"));
}

TEST(Responses, OnlyAResultLineGivesOneEmptyRecord) {
  Responses<App> rs;
  rs.StatusCode = 200;
  rs.Responses = {line(R"({"result":{"message":"ok","code":200}})")};
  EXPECT_TRUE(rs.IsSuccessful());
  EXPECT_FALSE(rs.Error().has_value());
  EXPECT_EQ(rs.GetData().size(), 1u);
}

TEST(Responses, ErrorCarriesStatusAndMessagesAsAPIError) {
  Responses<App> rs;
  rs.StatusCode = 400;
  rs.Responses = {line(R"({"data":{"message":"Creating"}})"),
                  line(R"({"result":{"message":"bad <flavor>","code":400}})")};
  // Payload finds the APIError directly, so Error() returns it unwrapped.
  auto err = rs.Error();
  ASSERT_TRUE(err.has_value());
  const APIError* api = err->Payload<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 400);
  EXPECT_THAT(api->Messages, ElementsAre("Creating", "bad <flavor>"));
  // Code stays empty although the result line said 400: the status is taken from StatusCode, and
  // the line's code is not copied.
  EXPECT_EQ(api->Code, "");
  EXPECT_EQ(api->Body, "");
  EXPECT_EQ(err->Message(),
            R"(API error: {"status_code":400,"messages":["Creating","bad \u003cflavor\u003e"]})");
}

TEST(APIError, TextIsTheCompactObjectWithoutBody) {
  struct Case {
    APIError err;
    std::string text;
  };
  // An empty code and an empty message list are left out, while status 0 and a list holding one
  // empty string are kept. Body is omitted even when it is set.
  const std::vector<Case> cases = {
      {{409, "", {"CreateApp failed with status 409", "exists"}, "the body"},
       R"(API error: {"status_code":409,"messages":["CreateApp failed with status 409","exists"]})"},
      {{409, "409", {"M", "P"}, ""}, R"(API error: {"status_code":409,"code":"409","messages":["M","P"]})"},
      {{0, "", {}, "secret"}, R"(API error: {"status_code":0})"},
      {{500, "", {""}, ""}, R"(API error: {"status_code":500,"messages":[""]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Error(), c.text);
    EXPECT_EQ(ToError(c.err).Message(), c.text);
  }
}

TEST(APIError, FoundAnywhereInAChainButIsOnlyItselfAtTheTop) {
  Error api = ToError(APIError{503, "", {"overloaded"}, "raw"});
  // Wrapf fills the placeholders with its arguments and gives the last one to the wrapped error's
  // text. Wrap then puts its own text and a colon in front.
  Error wrapped = Wrap(Wrapf(api, "instance {}: {}", "web-1"), "failed to create instance");
  EXPECT_EQ(
      wrapped.Message(),
      R"(failed to create instance: instance web-1: API error: {"status_code":503,"messages":["overloaded"]})");

  const APIError* found = As<APIError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->StatusCode, 503);
  EXPECT_EQ(found->Body, "raw");
  // Payload looks at the outermost error alone, while As searches down the chain. Code that
  // handles wrapped errors therefore needs As.
  EXPECT_EQ(wrapped.Payload<APIError>(), nullptr);
  ASSERT_NE(api.Payload<APIError>(), nullptr);
  EXPECT_TRUE(Is(wrapped, api));

  EXPECT_EQ(As<APIError>(Wrap(Error("plain"), "outer")), nullptr);
}

TEST(Sentinels, TextsAndIdentity) {
  EXPECT_EQ(ErrResourceNotFound.Message(), "resource not found");
  EXPECT_EQ(ErrFaultyResponse.Message(), "faulty response from API, may indicate permission denied");

  // Four arguments meet five placeholders; the fifth receives "resource not found". The sentinel
  // stays in the chain, so Is still matches after another Wrap.
  Error notFound =
      Wrapf(ErrResourceNotFound, "app {}/{} version {} in region {}: {}", "acme", "web", "1", "EU");
  EXPECT_EQ(notFound.Message(), "app acme/web version 1 in region EU: resource not found");
  EXPECT_TRUE(Is(Wrap(notFound, "ShowApp failed"), ErrResourceNotFound));
  EXPECT_FALSE(Is(notFound, ErrFaultyResponse));
  // Same words, different identity.
  EXPECT_FALSE(Is(Error("resource not found"), ErrResourceNotFound));
  EXPECT_THAT(Wrap(ErrFaultyResponse, "ShowApp failed to parse response").Message(),
              HasSubstr("may indicate permission denied"));
}

}  // namespace
}  // namespace ulvane::sdk
