# The typed broker protocol: what a participant (agent or application peer) sends to the
# collaboration broker, and what the broker sends back.
#
# Framing: every message is one Cap'n Proto message in the standard stream framing
# (segment table, then segments; capnp::writeMessage / messageToFlatArray). A participant
# writes ClientMessage frames; the broker writes BrokerEvent frames. docs/wire-protocol.md
# describes each message, the codes and the limits a reader enforces.
#
# Conventions:
# - A room is a UUID carried as 16 bytes (RFC 4122 byte order).
# - Optional texts are OptText: an absent pointer or `none` is "no value"; `some` with an
#   empty text is a present empty text.
# - Texts are UTF-8; readers refuse anything else.
# - JSON travels as text (the "...Json" fields) and is parsed by whoever uses it.

@0xeb82c4fa15f49b85;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("pelm::collab::wire");

struct OptText {
  union {
    none @0 :Void;
    some @1 :Text;
  }
}

# The triple that addresses one document: application package id, room, record.
struct Route {
  app @0 :Text;
  room @1 :Data;      # 16 bytes
  record @2 :OptText; # absent for an untitled document
}

struct OptRoute {
  union {
    none @0 :Void;
    some @1 :Route;
  }
}

# ---------------------------------------------------------------------------------------
# Participant -> broker

enum ParticipantKind {
  agent @0;
  app @1;
}

# First frame on every connection: who is speaking and for which route.
struct Hello {
  route @0 :Route;
  participantId @1 :Text;
  participantKind @2 :ParticipantKind;
}

# Subscribes the hello's route to the room's traffic.
struct JoinRequest {
  room @0 :Data;          # 16 bytes
  token @1 :OptText;      # an invitation token; empty for members
  displayName @2 :OptText;
}

enum MutationKind {
  snapshot @0;     # a whole saved document
  incremental @1;  # the incremental changes of one edit
}

struct DocumentBytes {
  kind @0 :MutationKind;
  bytes @1 :Data;
}

struct Presence {
  target :union {
    room @0 :Text;         # the room UUID as canonical text
    path @1 :List(Text);   # a path into the document, e.g. ["wp_block", "<block id>"]
  }
  state :union {
    joined @2 :Void;
    caret @3 :UInt64;      # character offset
    selection :group {
      anchor @4 :UInt64;   # character offsets
      head @5 :UInt64;
    }
    actionStatus @6 :ActionStatus;
  }
}

# What a participant publishes while an action runs. `state` uses the invocation state
# codes (InvocationState below).
struct ActionStatus {
  invocationId @0 :Text;
  state @1 :UInt8;
  code @2 :OptText;            # e.g. "no_change", "timeout"
  text @3 :OptText;            # e.g. "The operation made no change"
  resourceKind @4 :OptText;    # the invocation record's resource kind
  resourceLabel @5 :OptText;   # and label
  actionContextJson @6 :OptText;
  target @7 :OptText;          # the user-interface element or resource the action works on
}

# One entry of the broker's catalogue, as named in a request.
struct EntryRef {
  application @0 :Text;   # the publishing application
  brokerNumber @1 :UInt64;
  resourceId @2 :Text;
  actionId @3 :Text;
}

struct BrokerActionRequest {
  number @0 :UInt64;
  entry @1 :EntryRef;
  argumentsJson @2 :Text;
}

struct InvocationRequest {
  number @0 :UInt64;
  invocationId @1 :Text;
}

struct OpenApplicationRequest {
  number @0 :UInt64;
  entry @1 :EntryRef;
  argumentsJson @2 :Text;
}

# Task Center task state codes.
enum TaskState {
  accepted @0;
  running @1;
  completed @2;
  failed @3;
  cancelled @4;
}

struct TaskUpdate {
  state @0 :TaskState;
  text @1 :OptText;
  lease @2 :Text;
  runId @3 :UInt64;
}

struct TaskActionRequest {
  lease @0 :Text;
  number @1 :UInt64;
  runId @2 :UInt64;
  brokerNumber @3 :UInt64;
  resourceId @4 :Text;
  actionId @5 :Text;
  argumentsJson @6 :Text;
}

struct TaskCancellationQuery {
  lease @0 :Text;
  number @1 :UInt64;
  runId @2 :UInt64;
}

# A message for the room: on the sender's own route unless `route` names another one.
struct RoomMessage {
  route @0 :OptRoute;
  body :union {
    documentRequest @1 :Void;
    documentBytes @2 :DocumentBytes;
    presence @3 :Presence;
    brokerActionRequest @4 :BrokerActionRequest;
    actionStatusQuery @5 :InvocationRequest;
    actionCancelRequest @6 :InvocationRequest;
    openApplicationRequest @7 :OpenApplicationRequest;
    taskUpdate @8 :TaskUpdate;
    taskActionRequest @9 :TaskActionRequest;
    taskCancellationQuery @10 :TaskCancellationQuery;
  }
}

struct ClientMessage {
  union {
    hello @0 :Hello;
    join @1 :JoinRequest;
    room @2 :RoomMessage;
  }
}

# ---------------------------------------------------------------------------------------
# Broker -> participant

# Event kind codes, as the runtime reports them (CollabEvent::kind).
const kindDocumentRequest :UInt16 = 2;
const kindDocumentMutation :UInt16 = 6;
const kindCatalogue :UInt16 = 10;
const kindBrokerAnswer :UInt16 = 11;
const kindTaskLease :UInt16 = 12;
const kindTaskActionAnswer :UInt16 = 13;
const kindTaskCancellationAnswer :UInt16 = 14;
const kindFailedPoll :UInt16 = 65535;

# Invocation state codes (ActionStatus.state, Invocation.state).
#   0 unknown        1 requested      2 admitted       3 running
#   4 cancelling     5 cancelled      6 completed      7 completed with no change
#   8 failed
# 5 to 8 are terminal.

struct DocumentMutation {
  union {
    missing @0 :Void;         # the event lost its mutation
    snapshot @1 :Data;
    incremental @2 :Data;
    peerState :group {        # a peer application's state and the route it belongs to
      route @3 :Route;
      bytes @4 :Data;
    }
    error @5 :Text;           # the runtime could not deliver the mutation
  }
}

enum Permission { none @0; read @1; comment @2; write @3; invite @4; admin @5; }
enum Risk { none @0; low @1; destructive @2; privileged @3; sensitive @4; }
enum Retry { idempotent @0; retryWithInvocationId @1; atMostOnce @2; }

struct Contract {
  permission @0 :Permission;
  risk @1 :Risk;
  confirmation :union {
    none @2 :Void;
    confirm @3 :Void;
    phrase @4 :Text;
  }
  retry @5 :Retry;
  reversible @6 :Bool;
  execution :union {
    immediate @7 :Void;
    background @8 :Bool;               # cancellable
    streaming :group {
      itemSchemaJson @9 :Text;
      cancellable @10 :Bool;
    }
  }
  result :union {
    none @11 :Void;
    resource @12 :Text;                # the produced resource's kind
    job @13 :Void;
    json @14 :Text;                    # JSON Schema of the value
  }
  tags @15 :List(Text);
}

# Parameter type codes: 0 text, 1 integer, 2 number, 3 boolean, 4 object, 5 array,
# 6 resource, 7 datetime, 8 secret.
struct Param {
  name @0 :Text;
  description @1 :Text;
  typeCode @2 :UInt8;
  required @3 :Bool;
  choices @4 :List(Text);
  schemaJson @5 :OptText;
}

struct PublishedAction {
  resourceId @0 :Text;
  actionId @1 :Text;
  resourceKind @2 :Text;
  resourceLabel @3 :Text;
  actionLabel @4 :Text;
  unavailable :union {
    available @5 :Void;
    reason :group {
      code @6 :Text;
      message @7 :Text;
    }
  }
  contract @8 :Contract;
  params @9 :List(Param);
  description @10 :OptText;
  input :union {
    none @11 :Void;
    some :group {
      type @12 :Text;          # e.g. "text"
      kind @13 :OptText;       # the content kind the input takes
      fromContent @14 :Bool;   # bound from produced content
    }
  }
}

struct CatalogueItem {
  application @0 :Text;
  number @1 :UInt64;
  admitted @2 :Bool;
  actions @3 :List(PublishedAction);
}

struct ActionOutput {
  resources @0 :List(Text);
  valueJson @1 :Text;
  contentHash @2 :OptText;
}

struct Invocation {
  invocationId @0 :Text;
  state @1 :UInt8;
  message @2 :OptText;   # the failure message or the cancellation reason
  output :union {
    none @3 :Void;
    some @4 :ActionOutput;
  }
}

struct ActionAnswer {
  number @0 :UInt64;
  result :union {
    error @1 :Text;
    invocation @2 :Invocation;
  }
}

struct TaskLease {
  id @0 :Text;
  title @1 :Text;
  lease @2 :Text;
  actionContextJson @3 :Text;
  runId @4 :UInt64;
  version @5 :UInt16;
  modelAllowed @6 :Bool;
}

struct CancellationAnswer {
  number @0 :UInt64;
  result :union {
    cancelled @1 :Void;
    notCancelled @2 :Void;
    error @3 :Text;
  }
}

struct BrokerEvent {
  union {
    documentRequest @0 :Route;                  # kind 2: a peer asks for this route's document
    documentMutation @1 :DocumentMutation;      # kind 6
    catalogue @2 :List(CatalogueItem);          # kind 10
    brokerAnswer @3 :ActionAnswer;              # kind 11
    taskLease @4 :TaskLease;                    # kind 12
    taskActionAnswer @5 :ActionAnswer;          # kind 13
    taskCancellationAnswer @6 :CancellationAnswer;  # kind 14
    failure @7 :Text;                           # the broker ends the connection; a failed poll
    other :group {                              # any other kind; dropped by the agent
      kind @8 :UInt16;
      payload @9 :Data;
    }
  }
}
