#include "tools/message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using vimo4::Message;

const void* asPtr(uintptr_t v) { return reinterpret_cast<const void*>(v); }

struct Mailbox {
  Mailbox() { box.init(); }
  ~Mailbox() { box.release(); }
  Message box;
};

// Sends of `batch` messages followed by as many receives, repeated; every
// message must come back in sending order with both fields intact.
struct OrderCase {
  const char* name;
  int total;
  int batch;
};

class MessageOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(MessageOrder, ArriveInSendingOrder) {
  Mailbox m;
  const OrderCase& c = GetParam();
  int sent = 0, received = 0;
  while (received < c.total) {
    for (int i = 0; i < c.batch && sent < c.total; i++, sent++)
      ASSERT_TRUE(m.box.send(sent * 3, asPtr(0x1000 + sent)));
    while (received < sent) {
      int32_t type = -1;
      const void* ptr = nullptr;
      ASSERT_TRUE(m.box.recv(type, ptr));
      EXPECT_EQ(type, received * 3);
      EXPECT_EQ(ptr, asPtr(0x1000 + received));
      received++;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageOrder,
                         ::testing::Values(OrderCase{"one_by_one_wrapping", 200, 1},
                                           OrderCase{"full_ring_twice", 256, 128},
                                           OrderCase{"batches_across_the_wrap", 300, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Message, FullRingRefusesThe129thAndKeepsThePendingOnes) {
  Mailbox m;
  for (int i = 0; i < Message::capacity; i++) ASSERT_TRUE(m.box.send(i, asPtr(i + 1)));
  EXPECT_FALSE(m.box.send(999, asPtr(999)));
  for (int i = 0; i < Message::capacity; i++) {
    int32_t type = -1;
    const void* ptr = nullptr;
    ASSERT_TRUE(m.box.recv(type, ptr));
    EXPECT_EQ(type, i);
    EXPECT_EQ(ptr, asPtr(i + 1));
  }
  // Room again, and the refused message was never stored.
  EXPECT_TRUE(m.box.send(5, nullptr));
  int32_t type = -1;
  const void* ptr = asPtr(1);
  ASSERT_TRUE(m.box.recv(type, ptr));
  EXPECT_EQ(type, 5);
  EXPECT_EQ(ptr, nullptr);  // a null payload is delivered as such
}

TEST(Message, RecvBlocksUntilASend) {
  Mailbox m;
  std::atomic<bool> got{false};
  int32_t type = -1;
  const void* ptr = nullptr;
  std::thread receiver([&] {
    m.box.recvRetry(type, ptr);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  ASSERT_TRUE(m.box.send(7, asPtr(42)));
  receiver.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(type, 7);
  EXPECT_EQ(ptr, asPtr(42));
}

// A sender that meets a full ring goes on trying and gets through once the
// receiver makes room; nothing is lost and each sender's order holds.
TEST(Message, RefusedSendsAreRetriedUntilAccepted) {
  Mailbox m;
  for (int i = 0; i < Message::capacity; i++) ASSERT_TRUE(m.box.send(-1, asPtr(i)));
  ASSERT_FALSE(m.box.send(-1, nullptr));

  constexpr int kProducers = 8;
  constexpr int kEach = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++)
    producers.emplace_back([&m, p] {
      for (int s = 0; s < kEach; s++) m.box.sendRetry(p, asPtr(s));
    });

  std::vector<int> next(kProducers, 0);
  for (int i = 0; i < Message::capacity; i++) {
    int32_t type = 0;
    const void* ptr = nullptr;
    m.box.recvRetry(type, ptr);
    ASSERT_EQ(type, -1);
    ASSERT_EQ(ptr, asPtr(i));
  }
  for (int i = 0; i < kProducers * kEach; i++) {
    int32_t type = -1;
    const void* ptr = nullptr;
    m.box.recvRetry(type, ptr);
    ASSERT_GE(type, 0);
    ASSERT_LT(type, kProducers);
    ASSERT_EQ(ptr, asPtr(next[type])) << "producer " << type;
    next[type]++;
  }
  for (auto& t : producers) t.join();
  for (int p = 0; p < kProducers; p++) EXPECT_EQ(next[p], kEach);
}

// The reply pattern of the engine: a mailbox on the receiver's stack is
// dropped as soon as its one message has arrived, while the sender may
// still be returning from send.
TEST(Message, MailboxDroppedRightAfterItsMessage) {
  Mailbox requests;
  std::thread server([&] {
    for (;;) {
      int32_t type = 0;
      const void* ptr = nullptr;
      requests.box.recvRetry(type, ptr);
      if (ptr == nullptr) return;
      const_cast<Message*>(static_cast<const Message*>(ptr))->sendRetry(type + 1, ptr);
    }
  });
  for (int i = 0; i < 20000; i++) {
    Message reply;
    reply.init();
    requests.box.sendRetry(i, &reply);
    int32_t type = 0;
    const void* ptr = nullptr;
    reply.recvRetry(type, ptr);
    reply.release();
    ASSERT_EQ(type, i + 1);
    ASSERT_EQ(ptr, &reply);
  }
  requests.box.sendRetry(0, nullptr);
  server.join();
}

}  // namespace

namespace vimo4 {
namespace {

struct Job {
  int tag;
};
struct Report {
  int tag;
};
using JobMessage = MessageKind<Job, 3>;
using ReportMessage = MessageKind<Report, 4>;

// Kinds of message on one mailbox: each is sent with its type and opened as
// what was sent, the very pointer, null included.
TEST(MessageKind, SendAndOpenByType) {
  Message box;
  box.init();
  Job job{7};
  Report report{9};
  JobMessage::send(box, &job);
  ReportMessage::send(box, &report);
  JobMessage::send(box, nullptr);
  Received first = receive(box);
  ASSERT_EQ(first.type, JobMessage::type);
  Job* opened = first.as<JobMessage>();
  EXPECT_EQ(opened, &job);
  opened->tag = 8;  // the sender's object, writable again
  EXPECT_EQ(job.tag, 8);
  Received second = receive(box);
  ASSERT_EQ(second.type, ReportMessage::type);
  EXPECT_EQ(second.as<ReportMessage>(), &report);
  Received third = receive(box);
  EXPECT_EQ(third.type, 3);
  EXPECT_EQ(third.as<JobMessage>(), nullptr);
  box.release();
}

}  // namespace
}  // namespace vimo4
