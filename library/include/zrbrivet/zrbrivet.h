#pragma once

// The whole zrbrivet client library.
#include <zrbrivet/export.h>
#include <zrbrivet/status.h>
#include <zrbrivet/frame.h>
#include <zrbrivet/node.h>
#include <zrbrivet/session.h>
#include <zrbrivet/version.h>
#include <zrbrivet/speed.h>
#include <zrbrivet/event_type.h>
#include <zrbrivet/filter.h>
#include <zrbrivet/usdt.h>
#include <zrbrivet/channel.h>
#include <zrbrivet/schedule.h>
#include <zrbrivet/responder.h>
#include <zrbrivet/file.h>
#include <zrbrivet/wait.h>
#include <zrbrivet/can.h>
