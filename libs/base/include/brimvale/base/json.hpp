#pragma once
// The strict JSON reader and writer of every message and state file.

#include "brimvale/base/json/codec.hpp"
#include "brimvale/base/json/content.hpp"
#include "brimvale/base/json/content_reader.hpp"
#include "brimvale/base/json/error.hpp"
#include "brimvale/base/json/text_reader.hpp"
#include "brimvale/base/json/writer.hpp"
#include "brimvale/base/json/wire_types.hpp"
