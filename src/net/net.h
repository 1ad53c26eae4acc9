// The program's HTTPS clients and the frame of its server requests.
#pragma once

#include "net/http_client.h"
#include "net/tls.h"
