// The base layer every module shares.
#pragma once

#include "base/bytes.h"
#include "base/debug_text.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/utf8.h"
