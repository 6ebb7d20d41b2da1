// Everything the generated area code builds on.
#pragma once

#include "ombrix/client.h"
#include "ombrix/decode.h"
#include "ombrix/lookup.h"
#include "ombrix/ops.h"
#include "ombrix/params.h"
#include "ombrix/values.h"
