// What the program uses of libpipewire that older releases' headers do not
// declare (Debian 11's are 0.3.19). The program can then be built on the
// oldest release it supports; at run time it uses these only where the
// library has them (pipewire_api.h checks every function it loads).
#pragma once

#include <pipewire/pipewire.h>

#ifndef PW_KEY_CONFIG_NAME
#define PW_KEY_CONFIG_NAME "config.name"
#endif
#ifndef PW_KEY_OBJECT_SERIAL
#define PW_KEY_OBJECT_SERIAL "object.serial"
#endif
#ifndef PW_KEY_TARGET_OBJECT
#define PW_KEY_TARGET_OBJECT "target.object"
#endif

#if !PW_CHECK_VERSION(0, 3, 50)
extern "C" int pw_stream_get_time_n(struct pw_stream* stream, struct pw_time* time, size_t size);
#endif
#if !PW_CHECK_VERSION(0, 3, 56)
extern "C" struct pw_data_loop* pw_context_get_data_loop(struct pw_context* context);
#endif
