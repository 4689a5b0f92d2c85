// The mailbox through which the engine's threads talk: a ring of 128
// (type, pointer) messages under a mutex, with a counting semaphore of the
// pending ones. Sending never blocks (a full mailbox refuses the message);
// receiving blocks until a message is pending. Messages arrive in the order
// they were sent; the pointer is delivered as given and never owned here.
#ifndef VIMO_TOOLS_MESSAGE_H
#define VIMO_TOOLS_MESSAGE_H

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

namespace vimo4 {

struct MessageSlot {
  int32_t type;
  const void* ptr;
};

class Message {
 public:
  static constexpr int32_t capacity = 128;

  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // Empties the ring and sets up the semaphore and the mutex; once, before
  // any other call.
  void init();
  // Stores the message and wakes the receiver. False when 128 messages are
  // pending (nothing stored) or the semaphore cannot be posted.
  bool send(int32_t type, const void* ptr);
  // Like send, but retries a refused message until it is accepted (the
  // receivers of the engine's mailboxes never block, so this always ends).
  void sendRetry(int32_t type, const void* ptr);
  // Waits for the oldest message and removes it. False, outputs untouched,
  // when the wait fails (for example interrupted by a signal).
  bool recv(int32_t& type, const void*& ptr);
  // recv that goes on waiting through interruptions.
  void recvRetry(int32_t& type, const void*& ptr);
  // Destroys the semaphore and the mutex.
  void release();

 private:
  enum class SendStatus { sent, full, post_failed };
  SendStatus trySend(int32_t type, const void* ptr);

  int32_t cnt = 0;
  int32_t start = 0;
  int32_t stop = 0;
  sem_t sem;
  pthread_mutex_t mut;
  MessageSlot msg[capacity];
};

// The typed view of a mailbox. The ring keeps every pointer as a pointer to
// constant untyped data; the users of a mailbox name the kinds of message it
// carries (a type number and what the pointer designates), send through them
// and open what they receive through them, so that the pointer gets its type
// back in this one place. The sender handed over a T*, so giving back a T*
// restores what it sent.
template <class T, int32_t Type>
struct MessageKind {
  static constexpr int32_t type = Type;

  // Sends item, retrying while the mailbox is full.
  static void send(Message& box, T* item) { box.sendRetry(Type, item); }
  // The pointer of a message of this kind.
  static T* open(const void* ptr) { return static_cast<T*>(const_cast<void*>(ptr)); }
};

// One received message, to be opened by the kind its type names.
struct Received {
  int32_t type = 0;
  const void* ptr = nullptr;

  template <class Kind>
  auto* as() const {
    return Kind::open(ptr);
  }
};

// Waits (through interruptions) for the oldest message of box.
inline Received receive(Message& box) {
  Received r;
  box.recvRetry(r.type, r.ptr);
  return r;
}

}  // namespace vimo4

#endif
