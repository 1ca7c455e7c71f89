#pragma once
// The platform's resource, request and response-stream records, shared by both API versions.
// Each record's field list (kFields) fixes its wire order, keys, omit rules and which members
// API version 1 lacks; EncodeJSON/DecodeJSON (sdk/codec/json.hpp) and Describe (sdk/codec/describe.hpp) take
// the ApiVersion and follow it. Records are plain values: copy them freely, share them read-only
// between threads.
//
// Member names that repeat a type name (App App;) spell the type qualified (sdk::App), as C++
// requires; read them as the plain names.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "sdk/codec/fields.hpp"
#include "sdk/codec/raw_json.hpp"
#include "sdk/errors.hpp"

namespace ulvane::sdk {

struct Flavor {
  std::string Name;
};
template <>
inline constexpr auto kFields<Flavor> = RecordFields("Flavor", Field("Name", "name", &Flavor::Name));

// Identifies an edge site.
struct CloudletKey {
  std::string Organization;
  std::string Name;
};
template <>
inline constexpr auto kFields<CloudletKey> = RecordFields("CloudletKey",
                                                          Field("Organization", "organization",
                                                                &CloudletKey::Organization),
                                                          Field("Name", "name", &CloudletKey::Name));

// Where a cloudlet is; API version 2 only (its only user, AppInstance, marks it so).
struct CloudletLoc {
  double Latitude = 0;
  double Longitude = 0;
};
template <>
inline constexpr auto kFields<CloudletLoc> =
    RecordFields("CloudletLoc", Field("Latitude", "latitude", &CloudletLoc::Latitude),
                 Field("Longitude", "longitude", &CloudletLoc::Longitude));

// Identifies an application. Name and version are left out of the JSON when empty, so a key with
// only an organization searches across all of its apps.
struct AppKey {
  std::string Organization;
  std::string Name;
  std::string Version;
};
template <>
inline constexpr auto kFields<AppKey> = RecordFields(
    "AppKey", Field("Organization", "organization", &AppKey::Organization),
    Field("Name", "name", &AppKey::Name).Omit(), Field("Version", "version", &AppKey::Version).Omit());

// Identifies a deployed copy of an app on one cloudlet.
struct AppInstanceKey {
  std::string Organization;
  std::string Name;
  sdk::CloudletKey CloudletKey;
};
template <>
inline constexpr auto kFields<AppInstanceKey> =
    RecordFields("AppInstanceKey", Field("Organization", "organization", &AppInstanceKey::Organization),
                 Field("Name", "name", &AppInstanceKey::Name),
                 Field("CloudletKey", "cloudlet_key", &AppInstanceKey::CloudletKey));

// One permitted outbound connection. The maximum port stands before the minimum on the wire.
struct SecurityRule {
  std::int64_t PortRangeMax = 0;
  std::int64_t PortRangeMin = 0;
  std::string Protocol;
  std::string RemoteCIDR;
};
template <>
inline constexpr auto kFields<SecurityRule> =
    RecordFields("SecurityRule", Field("PortRangeMax", "port_range_max", &SecurityRule::PortRangeMax),
                 Field("PortRangeMin", "port_range_min", &SecurityRule::PortRangeMin),
                 Field("Protocol", "protocol", &SecurityRule::Protocol),
                 Field("RemoteCIDR", "remote_cidr", &SecurityRule::RemoteCIDR));

// The platform's message carried inline in App and AppInstance ("message" at their top level).
// A stream item whose message is not empty is progress or failure text, not a resource.
struct Msg {
  std::string Message;
};
template <>
inline constexpr auto kFields<Msg> = RecordFields("msg", Field("Message", "message", &Msg::Message).Omit());

struct App {
  sdk::Msg Msg;
  AppKey Key;
  std::string Deployment;
  std::string ImageType;
  std::string ImagePath;
  std::string AccessPorts;
  bool AllowServerless = false;
  Flavor DefaultFlavor;
  // Whatever JSON value the platform sent; sent back as held.
  std::optional<RawJSON> ServerlessConfig;
  std::string DeploymentGenerator;
  std::string DeploymentManifest;
  // Absent is written as null, present-but-empty as [].
  std::optional<std::vector<SecurityRule>> RequiredOutboundConnections;
  std::string GlobalID;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::vector<std::string> Fields;

  const std::string& GetMessage() const { return Msg.Message; }
};
template <>
inline constexpr auto kFields<App> = RecordFields(
    "App", Inline("msg", &App::Msg), Field("Key", "key", &App::Key),
    Field("Deployment", "deployment", &App::Deployment).Omit(),
    Field("ImageType", "image_type", &App::ImageType).Omit(),
    Field("ImagePath", "image_path", &App::ImagePath).Omit(),
    Field("AccessPorts", "access_ports", &App::AccessPorts).Omit().OnlyV2(),
    Field("AllowServerless", "allow_serverless", &App::AllowServerless).Omit(),
    Field("DefaultFlavor", "defaultFlavor", &App::DefaultFlavor),
    Field("ServerlessConfig", "serverless_config", &App::ServerlessConfig).Omit(),
    Field("DeploymentGenerator", "deployment_generator", &App::DeploymentGenerator).Omit(),
    Field("DeploymentManifest", "deployment_manifest", &App::DeploymentManifest).Omit(),
    Field("RequiredOutboundConnections", "required_outbound_connections", &App::RequiredOutboundConnections),
    Field("GlobalID", "global_id", &App::GlobalID).Omit().OnlyV2(),
    Field("CreatedAt", "created_at", &App::CreatedAt).Omit().OnlyV2(),
    Field("UpdatedAt", "updated_at", &App::UpdatedAt).Omit().OnlyV2(),
    Field("Fields", "fields", &App::Fields).Omit());

struct AppInstance {
  sdk::Msg Msg;
  AppInstanceKey Key;
  sdk::AppKey AppKey;
  sdk::CloudletLoc CloudletLoc;
  sdk::Flavor Flavor;
  std::string State;
  std::string IngressURL;
  std::string UniqueID;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string PowerState;
  std::vector<std::string> Fields;

  const std::string& GetMessage() const { return Msg.Message; }
};
template <>
inline constexpr auto kFields<AppInstance> = RecordFields(
    "AppInstance", Inline("msg", &AppInstance::Msg), Field("Key", "key", &AppInstance::Key),
    Field("AppKey", "app_key", &AppInstance::AppKey),
    Field("CloudletLoc", "cloudlet_loc", &AppInstance::CloudletLoc).OnlyV2(),
    Field("Flavor", "flavor", &AppInstance::Flavor), Field("State", "state", &AppInstance::State).Omit(),
    Field("IngressURL", "ingress_url", &AppInstance::IngressURL).Omit().OnlyV2(),
    Field("UniqueID", "unique_id", &AppInstance::UniqueID).Omit().OnlyV2(),
    Field("CreatedAt", "created_at", &AppInstance::CreatedAt).Omit().OnlyV2(),
    Field("UpdatedAt", "updated_at", &AppInstance::UpdatedAt).Omit().OnlyV2(),
    Field("PowerState", "power_state", &AppInstance::PowerState).Omit(),
    Field("Fields", "fields", &AppInstance::Fields).Omit());

// ---- Request records. The inputs put the region first, the filters last. ----

struct NewAppInput {
  std::string Region;
  sdk::App App;
};
template <>
inline constexpr auto kFields<NewAppInput> = RecordFields("NewAppInput",
                                                          Field("Region", "region", &NewAppInput::Region),
                                                          Field("App", "app", &NewAppInput::App));

struct UpdateAppInput {
  std::string Region;
  sdk::App App;
};
template <>
inline constexpr auto kFields<UpdateAppInput> = RecordFields("UpdateAppInput",
                                                             Field("Region", "region",
                                                                   &UpdateAppInput::Region),
                                                             Field("App", "app", &UpdateAppInput::App));

struct NewAppInstanceInput {
  std::string Region;
  AppInstance AppInst;
};
template <>
inline constexpr auto kFields<NewAppInstanceInput> =
    RecordFields("NewAppInstanceInput", Field("Region", "region", &NewAppInstanceInput::Region),
                 Field("AppInst", "appinst", &NewAppInstanceInput::AppInst));

struct UpdateAppInstanceInput {
  std::string Region;
  AppInstance AppInst;
};
template <>
inline constexpr auto kFields<UpdateAppInstanceInput> =
    RecordFields("UpdateAppInstanceInput", Field("Region", "region", &UpdateAppInstanceInput::Region),
                 Field("AppInst", "appinst", &UpdateAppInstanceInput::AppInst));

// A search: only the key parts of App are set, the rest is written empty by the usual rules.
struct AppFilter {
  sdk::App App;
  std::string Region;
};
template <>
inline constexpr auto kFields<AppFilter> = RecordFields("AppFilter", Field("App", "app", &AppFilter::App),
                                                        Field("Region", "region", &AppFilter::Region));

struct AppInstanceFilter {
  sdk::AppInstance AppInstance;
  std::string Region;
};
template <>
inline constexpr auto kFields<AppInstanceFilter> =
    RecordFields("AppInstanceFilter", Field("AppInstance", "appinst", &AppInstanceFilter::AppInstance),
                 Field("Region", "region", &AppInstanceFilter::Region));

// The "app" of DeleteAppInput: the key and nothing else.
struct DeleteAppTarget {
  AppKey Key;
};
template <>
inline constexpr auto kFields<DeleteAppTarget> = RecordFields("DeleteAppTarget",
                                                              Field("Key", "key", &DeleteAppTarget::Key));

// API version 2 only; version 1 deletes with AppFilter.
struct DeleteAppInput {
  std::string Region;
  DeleteAppTarget App;
};
template <>
inline constexpr auto kFields<DeleteAppInput> = RecordFields("DeleteAppInput",
                                                             Field("Region", "region",
                                                                   &DeleteAppInput::Region),
                                                             Field("App", "app", &DeleteAppInput::App));

// The "appinst" of DeleteAppInstanceInput: the key and nothing else.
struct DeleteAppInstanceTarget {
  AppInstanceKey Key;
};
template <>
inline constexpr auto kFields<DeleteAppInstanceTarget> =
    RecordFields("DeleteAppInstanceTarget", Field("Key", "key", &DeleteAppInstanceTarget::Key));

// API version 2 only; version 1 deletes with AppInstanceFilter.
struct DeleteAppInstanceInput {
  std::string Region;
  DeleteAppInstanceTarget AppInst;
};
template <>
inline constexpr auto kFields<DeleteAppInstanceInput> =
    RecordFields("DeleteAppInstanceInput", Field("Region", "region", &DeleteAppInstanceInput::Region),
                 Field("AppInst", "appinst", &DeleteAppInstanceInput::AppInst));

// ---- Response-stream records. ----

// The "result" of a stream line.
struct ResultDetail {
  std::string Message;
  std::int64_t Code = 0;
};
template <>
inline constexpr auto kFields<ResultDetail> = RecordFields("ResultDetail",
                                                           Field("Message", "message",
                                                                 &ResultDetail::Message),
                                                           Field("Code", "code", &ResultDetail::Code));

// A line holding "result". In API version 2 it is inline in Response; in version 1 a line is
// decoded as this record on its own.
struct ResultResponse {
  ResultDetail Result;

  std::int64_t GetCode() const { return Result.Code; }
  const std::string& GetMessage() const { return Result.Message; }
  // Codes of 400 and above are failures.
  bool IsError() const { return Result.Code >= 400; }
};
template <>
inline constexpr auto kFields<ResultResponse> =
    RecordFields("ResultResponse", Field("Result", "result", &ResultResponse::Result));

// One line of a response stream over T (App or AppInstance): "data" holds a resource or a
// platform message; in API version 2 "result" may stand beside it. Version 1 reads and prints
// only "data".
template <typename T>
struct Response {
  sdk::ResultResponse ResultResponse;
  T Data;

  // The data is a platform message rather than a resource.
  bool IsMessage() const { return !Data.GetMessage().empty(); }
  // The data is a resource; a line with only "result" counts as (empty) data too.
  bool HasData() const { return !IsMessage(); }
  std::int64_t GetCode() const { return ResultResponse.GetCode(); }
  const std::string& GetMessage() const { return ResultResponse.GetMessage(); }
  bool IsError() const { return ResultResponse.IsError(); }
};
template <typename T>
inline constexpr auto kFields<Response<T>> =
    RecordFields("Response", Inline("ResultResponse", &Response<T>::ResultResponse).OnlyV2(),
                 Field("Data", "data", &Response<T>::Data));

// A whole API version 2 stream, held in memory (never encoded).
template <typename T>
struct Responses {
  std::vector<Response<T>> Responses;  // in stream order
  std::int64_t StatusCode = 0;
  std::vector<::ulvane::Error> Errors;

  // No errors and 200 <= StatusCode < 400.
  bool IsSuccessful() const { return Errors.empty() && StatusCode >= 200 && StatusCode < 400; }

  // The Data of every line that is not a message, in stream order.
  std::vector<T> GetData() const {
    std::vector<T> out;
    for (const auto& r : Responses) {
      if (r.HasData()) out.push_back(r.Data);
    }
    return out;
  }

  // For every line in order: its data message when it is a message, then its result message
  // when that is not empty.
  std::vector<std::string> GetMessages() const {
    std::vector<std::string> out;
    for (const auto& r : Responses) {
      if (r.IsMessage()) out.push_back(r.Data.GetMessage());
      if (!r.GetMessage().empty()) out.push_back(r.GetMessage());
    }
    return out;
  }

  // None when IsSuccessful(); otherwise an APIError (as a payload, see ToError) with StatusCode
  // and GetMessages(), Code and Body empty.
  std::optional<::ulvane::Error> Error() const {
    if (IsSuccessful()) return std::nullopt;
    APIError err;
    err.StatusCode = StatusCode;
    err.Messages = GetMessages();
    return ToError(std::move(err));
  }
};

}  // namespace ulvane::sdk
