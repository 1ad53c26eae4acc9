// The program's HTTPS clients and the frame of its server requests.
#pragma once

#include "net/clients.h"
#include "net/enrollment_request.h"
#include "net/http_client.h"
#include "net/requests.h"
#include "net/server_link.h"
#include "net/tls.h"
#include "net/url.h"
