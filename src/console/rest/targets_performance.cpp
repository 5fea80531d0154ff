// The throughput of a target: its current reading, and a window of the last
// readings that the console keeps for each target between requests.
#include "console/rest/rest_answers.h"
#include "console/rest/rest_resource.h"
#include "console/rest/targetexs_handler.h"
#include "console/rest/targets_handler.h"

#include <cstdio>
#include <mutex>

namespace {

// The windows of all targets, named by the target's handle. Kept for the
// life of the process; requests sample concurrently, so all access locks.
struct PerformanceHistory {
    std::mutex lock;  // guards root; no request to a server is made under it
    Json::Value root{Json::objectValue};
};

bool ReadSpeeds(CRemoteCallClient& client, MHANDLE target, TargetSpeeds* speeds)
{
    return client.GetTargetPerformance(target, &speeds->read, &speeds->write, &speeds->avgRead, &speeds->avgWrite,
                                       &speeds->avgReadAccess, &speeds->avgWriteAccess) == 0;
}

Json::Value Integer(DWORD value)
{
    return Json::Value(static_cast<int>(value));
}

Json::Value Sample(DWORD read, DWORD write)
{
    Json::Value sample(Json::objectValue);
    sample["ReadSpeed"] = Integer(read);
    sample["WriteSpeed"] = Integer(write);
    return sample;
}

void SetAverages(Json::Value* object, const TargetSpeeds& speeds)
{
    (*object)["AvgReadSpeed"] = Integer(speeds.avgRead);
    (*object)["AvgWriteSpeed"] = Integer(speeds.avgWrite);
    (*object)["AvgReadAccess"] = Integer(speeds.avgReadAccess);
    (*object)["AvgWriteAccess"] = Integer(speeds.avgWriteAccess);
}

}  // namespace

void PushPerformance(Json::Value* window, const TargetSpeeds& speeds)
{
    Json::Value& samples = (*window)["Performances"];
    if (samples.size() == 0) {
        samples = Json::Value(Json::arrayValue);
        for (int i = 0; i < kPerformanceSamples; i++) samples.append(Sample(0, 0));
        (*window)["ResultCount"] = kPerformanceSamples;
    }
    for (int i = 0; i + 1 < kPerformanceSamples; i++) samples[i] = samples[i + 1];
    samples[kPerformanceSamples - 1] = Sample(speeds.read, speeds.write);
    SetAverages(window, speeds);
}

namespace {

// The current reading of a target or a super target.
void AnswerPerformance(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    TargetSpeeds speeds;
    if (!ReadSpeeds(managed.client(), target, &speeds))
        return ReturnResult(arg, 500, kRestNoId, "the storage server could not read the target's throughput");
    Json::Value object(Json::objectValue);
    object["ReadSpeed"] = Integer(speeds.read);
    object["WriteSpeed"] = Integer(speeds.write);
    SetAverages(&object, speeds);
    ReturnResponse(arg, object);
}

// The window of readings, one more each call; targets and super targets
// keep windows of their own.
void AnswerPerformances(shttpd_arg* arg, uint64_t server, MHANDLE target, PerformanceHistory& history)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    TargetSpeeds speeds;
    if (!ReadSpeeds(managed.client(), target, &speeds))
        return ReturnResult(arg, 500, kRestNoId, "the storage server could not read the target's throughput");

    char name[32];
    std::snprintf(name, sizeof name, "%lld", static_cast<long long>(target));
    Json::Value window;
    {
        std::lock_guard lock(history.lock);
        Json::Value& member = history.root[name];
        PushPerformance(&member, speeds);
        window = member;
    }
    ReturnResponse(arg, window);
}

}  // namespace

void target_performance(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    AnswerPerformance(arg, server, target);
}

void target_performances(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    static PerformanceHistory targets;
    AnswerPerformances(arg, server, target, targets);
}

void targetex_performance(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    AnswerPerformance(arg, server, target);
}

void targetex_performances(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    static PerformanceHistory superTargets;
    AnswerPerformances(arg, server, target, superTargets);
}
