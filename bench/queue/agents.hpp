// The long-polling agents of the queue benchmark: N connections, each asking GET <path> and
// asking again as soon as it is answered, driven by libcurl multi handles on one or several
// threads; and the time from each post to the answer that carries its task.
#pragma once

#include "bench_support.hpp"

namespace queuebench {

class Agents {
 public:
  // agents connections to 127.0.0.1:port<path>, spread over `threads` driver threads.
  Agents(int port, const std::string& path, int agents, int threads) {
    url_ = "http://127.0.0.1:" + std::to_string(port) + path;
    hdr_ = curl_slist_append(nullptr, "Content-Type: application/json");
    drivers_.resize(size_t(threads));
    for (int i = 0; i < agents; ++i) {
      auto a = std::make_unique<Agent>();
      a->h = curl_easy_init();
      a->req = "{\"node_id\":\"node-" + std::to_string(i) + "\",\"reserve_timeout\":60000000000}";
      drivers_[size_t(i % threads)].agents.push_back(std::move(a));
    }
    for (auto& d : drivers_) {
      d.multi = curl_multi_init();
      curl_multi_setopt(d.multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, long(d.agents.size() + 10));
      for (auto& a : d.agents) Arm(d, *a);
    }
    for (auto& d : drivers_) loops_.emplace_back([this, &d] { Loop(d); });
  }

  ~Agents() {
    stop_ = true;
    for (auto& t : loops_) t.join();
    for (auto& d : drivers_) {
      for (auto& a : d.agents) {
        curl_multi_remove_handle(d.multi, a->h);
        curl_easy_cleanup(a->h);
      }
      curl_multi_cleanup(d.multi);
    }
    curl_slist_free_all(hdr_);
  }

  // Call right before posting the task whose request id is id.
  void Posted(const std::string& id) {
    std::lock_guard lk(mu_);
    posted_[id] = Clock::now();
  }

  uint64_t Answers() const { return answers_.load(); }

  // Post-to-pickup times in milliseconds, sorted.
  std::vector<double> Pickups() {
    std::lock_guard lk(mu_);
    auto v = pickup_;
    std::sort(v.begin(), v.end());
    return v;
  }

 private:
  struct Agent {
    CURL* h = nullptr;
    std::string body;
    std::string req;
  };
  struct Driver {
    CURLM* multi = nullptr;
    std::vector<std::unique_ptr<Agent>> agents;
  };

  void Arm(Driver& d, Agent& a) {
    a.body.clear();
    curl_easy_setopt(a.h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(a.h, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(a.h, CURLOPT_POSTFIELDS, a.req.c_str());
    curl_easy_setopt(a.h, CURLOPT_HTTPHEADER, hdr_);
    curl_easy_setopt(a.h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(a.h, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(a.h, CURLOPT_PRIVATE, &a);
    curl_easy_setopt(a.h, CURLOPT_TIMEOUT, 60L);
    curl_multi_add_handle(d.multi, a.h);
  }

  void Loop(Driver& d) {
    int running = 0;
    while (!stop_) {
      curl_multi_perform(d.multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(d.multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto now = Clock::now();
        Agent* a = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &a);
        curl_multi_remove_handle(d.multi, m->easy_handle);
        ++answers_;
        auto task = Field(a->body, "task");
        if (!task.empty()) {
          auto t = kovaqueue::Decode(task);
          if (t && *t) {
            std::lock_guard lk(mu_);
            auto it = posted_.find((*t)->GetRequestId());
            if (it != posted_.end()) pickup_.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
          }
        }
        Arm(d, *a);
      }
      curl_multi_poll(d.multi, nullptr, 0, 50, nullptr);
    }
  }

  std::string url_;
  curl_slist* hdr_ = nullptr;
  std::vector<Driver> drivers_;
  std::vector<std::thread> loops_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> answers_{0};
  std::mutex mu_;
  std::map<std::string, Clock::time_point> posted_;
  std::vector<double> pickup_;
};

}  // namespace queuebench
