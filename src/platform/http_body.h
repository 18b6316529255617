// Handing a body read as it arrived over to the route's handler.
#pragma once

#include "platform/http.h"

namespace tolvex::http {

// A reader that makes a T of the body for its route's handler, which takes it
// through BodyReaderAs<T>(request) without knowing the reader's class.
template <class T>
class BodyReaderOf : public BodyReader {
 public:
  // What the reader made of the body; called once, after the whole body went
  // through Write.
  virtual T Finish() = 0;
};

// The reader that took the request's body when it makes a T of it; null when
// the body was collected in Request::body or went to a reader of another kind.
template <class T>
BodyReaderOf<T>* BodyReaderAs(const Request& r) {
  return dynamic_cast<BodyReaderOf<T>*>(r.body_reader.get());
}

}  // namespace tolvex::http
