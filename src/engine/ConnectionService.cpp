#include "engine/ConnectionService.hpp"

#include "engine/AcceptLoop.hpp"
#include "engine/Rings.hpp"
#include "engine/ServiceCore.hpp"
#include "engine/Worker.hpp"
#include "platform/Environment.hpp"
#include "platform/Sockets.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace portico::engine {

using namespace http;

namespace {

// Workers beyond a few only spread the connections thinner, and each worker then falls
// asleep and is woken again for nearly every request. Unpinned on 15 processors, small-file
// load from two client threads over 64 connections gave, as a share of nginx's requests per
// second: 1 worker 0.78, 2 1.48, 3 1.57, 4 1.49, 6 1.14, 8 1.05, 15 0.90. A browser opens
// at most six connections to a server.
constexpr unsigned kMostWorkers = 4;

unsigned ThreadCount(unsigned threads) {
    return threads != 0 ? threads : std::min(platform::UsableProcessorCount(), kMostWorkers);
}

} // namespace

struct ConnectionService::State : ServiceCore {
    using ServiceCore::ServiceCore;

    // The first worker exists from the start: without rings, the listener is opened on its
    // io_context.
    void AddWorkers(unsigned count) {
        while (workers.size() < count) {
            workers.push_back(std::make_unique<Worker>(*this));
        }
    }

    // Gives every worker a ring of its own where the system allows it. Should a ring be
    // refused after all, every worker serves through Asio, and the listener moves to the
    // first worker's io_context, whose accept loop deals connections round them.
    void OpenRings() {
        if (!rings) {
            OpenEventLoops();
            return;
        }
        for (auto& worker : workers) {
            worker->loop = OpenRingLoop(*worker, acceptor->native_handle());
            if (!worker->loop) {
                break;
            }
        }
        if (workers.back()->loop) {
            return;
        }
        rings = false;
        for (auto& worker : workers) {
            worker->loop.reset();
        }
        std::error_code error;
        const auto handle = acceptor->release(error);
        acceptor.emplace(workers.front()->context);
        if (!error) {
            acceptor->assign(asio::ip::tcp::v4(), handle, error);
        }
        if (error) {
            acceptor.reset();
        }
        OpenEventLoops();
    }

    void OpenEventLoops() {
        for (auto& worker : workers) {
            if (!worker->openEventLoop) {
                worker->openEventLoop.emplace(worker->context);
            }
        }
    }
};

ConnectionService::ConnectionService(const ServiceSettings& settings, RequestHandler& handler)
    : state_(std::make_unique<State>(settings, handler)) {
    state_->AddWorkers(1);
    state_->rings = RingsUsable();
}

ConnectionService::~ConnectionService() {
    Stop();
}

std::error_code ConnectionService::Listen(const std::string& host, std::uint16_t port) {
    if (state_->workers.empty()) {
        return asio::error::make_error_code(asio::error::bad_descriptor);
    }
    asio::io_context& home =
        state_->rings ? state_->listenerContext : state_->workers.front()->context;
    platform::Result<asio::ip::tcp::acceptor> opened = platform::OpenListener(home, host, port);
    if (!opened) {
        return opened.Error();
    }
    std::error_code error;
    const asio::ip::tcp::endpoint local = opened->local_endpoint(error);
    if (error) {
        return error;
    }
    state_->acceptor.emplace(std::move(*opened));
    state_->localPort = local.port();
    state_->localAddress = local.address().to_string() + ":" + std::to_string(local.port());
    return {};
}

std::string ConnectionService::LocalAddressText() const {
    return state_->localAddress;
}

std::uint16_t ConnectionService::LocalPort() const {
    return state_->localPort;
}

std::error_code ConnectionService::Serve(unsigned threads) {
    if (state_->workers.empty() || !state_->acceptor) {
        return asio::error::make_error_code(asio::error::bad_descriptor);
    }
    state_->AddWorkers(ThreadCount(threads));
    state_->OpenRings();
    if (!state_->acceptor) {
        return asio::error::make_error_code(asio::error::bad_descriptor);
    }
    if (!state_->rings) {
        asio::co_spawn(state_->workers.front()->context, AcceptConnections(*state_, nullptr),
                       asio::detached);
    }
    for (std::size_t i = 1; i < state_->workers.size(); ++i) {
        state_->threads.emplace_back([worker = state_->workers[i].get()] { worker->Run(); });
    }
    state_->workers.front()->Run();
    // The accept loop has ended (or Stop was called): the other workers stop with it.
    state_->StopWorkers();
    for (auto& thread : state_->threads) {
        thread.join();
    }
    state_->threads.clear();
    return state_->acceptResult;
}

void ConnectionService::Start(unsigned threads) {
    if (state_->workers.empty() || !state_->acceptor) {
        return;
    }
    state_->AddWorkers(ThreadCount(threads));
    state_->OpenRings();
    if (!state_->acceptor) {
        return;
    }
    // The listener queues connections from the moment it listens; the workers' rings accept
    // them as they start.
    std::promise<void> begun;
    std::future<void> accepting = begun.get_future();
    if (state_->rings) {
        begun.set_value();
    } else {
        asio::co_spawn(state_->workers.front()->context, AcceptConnections(*state_, &begun),
                       asio::detached);
    }
    for (auto& worker : state_->workers) {
        state_->threads.emplace_back([served = worker.get()] { served->Run(); });
    }
    accepting.wait();
}

void ConnectionService::Stop() {
    if (state_->workers.empty()) {
        return;
    }
    state_->StopWorkers();
    for (auto& thread : state_->threads) {
        thread.join();
    }
    state_->threads.clear();
    // With no thread left running them, tearing the io_contexts down from here is safe; doing
    // so destroys every connection still open, which closes its socket.
    state_->acceptor.reset();
    state_->workers.clear();
}

std::int64_t ConnectionService::ActiveConnections() const {
    return state_->admission.Count();
}

std::int64_t ConnectionService::BusyWorkspaces() const {
    std::int64_t busy = 0;
    for (const auto& worker : state_->workers) {
        busy += worker->pool.Busy();
    }
    return busy;
}

} // namespace portico::engine
