// The service-command channel as the service core reads it: pairing commands forwarded from
// the pipe (runner/ipc/forward.hpp), each with a one-shot reply slot for success or a
// `WatchError`.
//
// The pairing gate takes messages from the receiver until the band is confirmed, then the
// main loop, which answers every one with `reply_already_paired`. Each message is answered at
// most once; a slot dropped unanswered is the pipe's "did not answer in time" reply.
//
// Thread-safety: senders from any thread; the receiver belongs to the service's own task.
#pragma once

#include "runner/ipc/forward.hpp"

namespace lk::daemon {

using ipc::ConfirmBand;
using ipc::PairCancel;
using ipc::PairStart;
using ipc::reply_already_paired;
using ipc::ServiceCommand;
using ipc::ServiceMessage;
using CommandReply = ipc::ServiceAnswer;
using CommandSender = ipc::ServiceSender;
using CommandReceiver = ipc::ServiceReceiver;

}  // namespace lk::daemon
