#ifndef KIVOZEB_WEBAPI_WEBAPI_LOG_H
#define KIVOZEB_WEBAPI_WEBAPI_LOG_H

#include "utils/log.h"

// The plug-in's log lines name their source "signature" (the plug-in, not
// its file): "signature:<line> <text>".
#define WEBAPI_LOG(priority, ...) ::KIVO::IPS::Utils::logWrite((priority), "signature", __LINE__, __VA_ARGS__)
#define WEBAPI_LOG_ERR(...) WEBAPI_LOG(LOG_ERR, __VA_ARGS__)
#define WEBAPI_LOG_INFO(...) WEBAPI_LOG(LOG_INFO, __VA_ARGS__)

#endif
