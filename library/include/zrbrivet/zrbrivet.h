#pragma once

// The whole zrbrivet client library.
#include <zrbrivet/export.h>
#include <zrbrivet/status.h>
#include <zrbrivet/frame.h>
#include <zrbrivet/node.h>
#include <zrbrivet/session.h>
#include <zrbrivet/version.h>
