#include "features/ext/jsbridge/spare_engines.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "shell/app.hpp"

namespace quenlo::features::ext::jsbridge {

SpareEngines::Inputs SpareEngines::inputs_of(const corvane::js::LoadRequest& request) {
  return Inputs{request.tools, request.limits, request.name, request.code, request.console != nullptr};
}

std::size_t SpareEngines::count_of(const Inputs& wanted) const {
  return static_cast<std::size_t>(std::ranges::count_if(spares_, [&wanted](const Spare& s) { return *s.inputs == wanted; }));
}

SpareEngines::Taken SpareEngines::take(const corvane::js::LoadRequest& request) {
  Inputs wanted = inputs_of(request);
  Taken taken;
  std::shared_ptr<const Inputs> to_load;
  std::vector<Spare> dropped;  // freed outside the lock: an engine waits for its thread
  {
    std::lock_guard lk(m_);
    auto ready = std::ranges::find_if(spares_, [&wanted](const Spare& s) { return s.engine && *s.inputs == wanted; });
    if (ready != spares_.end()) {
      taken.engine = std::move(ready->engine);
      taken.console = std::move(ready->console);
      spares_.erase(ready);
    }
    // A spare taken is replaced; an ask that found none ready (its spare still
    // loading: the asks come faster than one load) adds one more.
    if (count_of(wanted) < kMaxSparesOfAKind) {
      to_load = std::make_shared<const Inputs>(std::move(wanted));
      spares_.push_back(Spare{to_load, nullptr, nullptr});
      while (spares_.size() > kMaxSpares) {
        dropped.push_back(std::move(spares_.front()));
        spares_.erase(spares_.begin());
      }
    }
  }
  if (to_load && !app_.spawn(load(weak_from_this(), to_load))) {
    std::lock_guard lk(m_);
    std::erase_if(spares_, [&to_load](const Spare& s) { return s.inputs == to_load; });
  }
  return taken;
}

std::size_t SpareEngines::held(const corvane::js::LoadRequest& request) {
  const Inputs wanted = inputs_of(request);
  std::lock_guard lk(m_);
  return count_of(wanted);
}

::quenlo::runtime::Task<void> SpareEngines::load(std::weak_ptr<SpareEngines> self,
                                                 std::shared_ptr<const Inputs> inputs) {
  // Loaded once the pass that asked has started its jobs, not in their way.
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer later(executor, kLoadDelay);
  auto [waited] = co_await later.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)waited;
  auto console = inputs->console ? std::make_shared<corvane::js::console::LateSink>() : nullptr;
  corvane::js::LoadRequest request{inputs->tools, inputs->limits, console, inputs->name, inputs->code, nullptr};
  // A load that would report a missing bridge is no spare: the instance is
  // then loaded on the spot, which reports it.
  auto bridges_fine = std::make_shared<bool>(true);
  corvane::js::BridgeFailure failed = [bridges_fine](std::string_view, const Error&) { *bridges_fine = false; };
  auto loading = corvane::js::load_instance(std::move(request), std::move(failed));
  Result<std::shared_ptr<corvane::js::Engine>> loaded = co_await std::move(loading);
  ignore_error(loaded, "no spare then: the instance loaded on the spot reports it");
  std::shared_ptr<SpareEngines> engines = self.lock();
  if (!engines) co_return;
  std::shared_ptr<corvane::js::Engine> unused;
  {
    std::lock_guard lk(engines->m_);
    auto spare = std::ranges::find_if(engines->spares_, [&inputs](const Spare& s) { return s.inputs == inputs; });
    if (spare == engines->spares_.end()) {
      if (loaded) unused = std::move(*loaded);
    } else if (loaded && *bridges_fine) {
      spare->engine = std::move(*loaded);
      spare->console = std::move(console);
    } else {
      if (loaded) unused = std::move(*loaded);
      engines->spares_.erase(spare);
    }
  }
}

}  // namespace quenlo::features::ext::jsbridge
