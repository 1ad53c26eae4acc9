// The base layer every module shares.
#pragma once

#include "base/base64.h"
#include "base/byte_order.h"
#include "base/bytes.h"
#include "base/checked.h"
#include "base/clock.h"
#include "base/debug_text.h"
#include "base/error.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/log_file.h"
#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
