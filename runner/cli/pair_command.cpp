/*
 * Takes a setup token if asked, runs the pairing flow, settles whether the band is confirmed,
 * saves the device and then prints the outcome. Failures in the token or pairing steps return
 * before the save, so device.toml is written once, with the decision already in it. The closing
 * line follows the save, so it does not report a pairing that was not stored.
 */
#include "runner/cli/pair_command.hpp"

#include "common/text/utf8.hpp"
#include "runner/cli/band_confirmation.hpp"
#include "runner/state/device.hpp"

namespace lk::cli {

asio::awaitable<Result<int>> pair_command(const PairArgs& args, const api::PairingEnv& env, api::PairingUi& ui,
                                          async::StopReceiver& stop, std::FILE* in) {
  if (args.token) co_return fail(std::string(kTokenArgRefusal));
  std::optional<std::string> token;
  if (args.token_file) {
    auto read = api::read_setup_token(api::token_source_arg(*args.token_file), args.consume_token_file, in);
    if (!read) co_return fail(std::move(read.error()));
    token = std::move(*read);
  }
  auto outcome = co_await api::run_pair_command(env, args.server, args.name, std::move(token), ui, stop);
  if (!outcome) co_return fail(outcome.error().to_error());
  state::DeviceState device = std::move(outcome->device);
  // An approval that is not band-bound is never `connected`, even when the expected name matches;
  // it goes through the check below instead.
  const bool connected = outcome->band_bound && (!args.expect_band || bands_match(*args.expect_band, device.band_name));
  // The check is skipped when `connected`, since it can print a line or ask a question.
  device.band_confirmed = connected || check_band_confirmation(args.expect_band, device.band_name, ui);
  if (auto saved = state::save_device_state(device, state::device_state_path(env.dirs)); !saved)
    co_return fail(std::move(saved.error()));
  // Cleaned for printing alone; the name was saved as the pairing flow gave it.
  const std::string band = text::strip_terminal_controls(device.band_name);
  if (connected)
    ui.print_line("Connected to " + band + ".");
  else if (device.band_confirmed)
    ui.print_line("Paired to " + band + ". Uploads are enabled.");
  else
    ui.print_line("Paired to " + band +
                  " but NOT confirmed: no uploads will happen. If this is the right band run `larkspire confirm`; if "
                  "not, ask a band member to revoke this device and run `larkspire unpair`.");
  co_return device.band_confirmed ? 0 : 2;
}

}  // namespace lk::cli
