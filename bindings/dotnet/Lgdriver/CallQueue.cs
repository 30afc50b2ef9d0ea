using System;
using System.Collections.Generic;
using System.Threading;
using System.Threading.Tasks;

namespace Lgdriver
{
    // The async calls of one Device: run one at a time, in the order they were made, on a thread
    // of their own (never the caller's), each a blocking call of the Device. A call that has not
    // started may be cancelled or dropped by Close; one that has started always runs to its end,
    // since an exchange cut short would leave the port's working key a step apart from the
    // device's, and its task ends as the call did: a card command that ran must not read as one
    // that was cancelled.
    internal sealed class CallQueue
    {
        private readonly object gate = new object();
        private readonly Queue<Call> pending = new Queue<Call>();
        private readonly string name;
        private bool draining;
        private Func<Exception>? closed;
        private Call? running;

        internal CallQueue(string name)
        {
            this.name = name;
        }

        internal Task<T> Enqueue<T>(Func<T> work, CancellationToken cancellationToken)
        {
            if (cancellationToken.IsCancellationRequested)
                return Task.FromCanceled<T>(cancellationToken);
            var call = new Call<T>(work, cancellationToken);
            bool start;
            lock (gate)
            {
                if (closed != null) return Task.FromException<T>(closed());
                pending.Enqueue(call);
                start = !draining;
                draining = true;
            }
            // After it is queued: a cancellation that comes at once finds it there, and a worker
            // that takes it first finds it started, not cancelled.
            call.Watch();
            if (start)
            {
                // LongRunning: a call blocks for up to seconds on a silent device, which the
                // thread pool should not have to make up for.
                Task.Factory.StartNew(Drain, CancellationToken.None,
                                      TaskCreationOptions.LongRunning |
                                          TaskCreationOptions.DenyChildAttach,
                                      TaskScheduler.Default);
            }
            return call.Task;
        }

        // Fails every call not yet started with the exception `disposed` makes, refuses new ones
        // the same way, and gives the end of the running call, if any.
        internal Task Close(Func<Exception> disposed)
        {
            Call[] dropped;
            Call? current;
            lock (gate)
            {
                closed = disposed;
                dropped = pending.ToArray();
                pending.Clear();
                current = running;
            }
            foreach (Call call in dropped) call.Drop(disposed());
            return current == null ? Task.CompletedTask : current.Ended;
        }

        private void Drain()
        {
            // .NET Framework names a thread once only; a new LongRunning task has a new thread,
            // but nothing is lost by not insisting.
            if (Thread.CurrentThread.Name == null) Thread.CurrentThread.Name = name;
            while (true)
            {
                Call call;
                lock (gate)
                {
                    running = null;
                    if (pending.Count == 0)
                    {
                        draining = false;
                        return;
                    }
                    call = pending.Dequeue();
                    if (!call.TryStart()) continue;  // cancelled while it waited
                    running = call;
                }
                call.Run();
            }
        }

        private abstract class Call
        {
            private const int Waiting = 0;
            private const int Started = 1;
            private const int Finished = 2;
            private int state;

            // Completes when the call is over, however it ended; never faults.
            internal abstract Task Ended { get; }

            internal bool TryStart()
            {
                return Interlocked.CompareExchange(ref state, Started, Waiting) == Waiting;
            }

            protected bool TryFinishUnstarted()
            {
                return Interlocked.CompareExchange(ref state, Finished, Waiting) == Waiting;
            }

            internal abstract void Watch();

            internal abstract void Run();

            internal abstract void Drop(Exception reason);
        }

        private sealed class Call<T> : Call
        {
            private readonly Func<T> work;
            private readonly CancellationToken cancellationToken;
            // Continuations run elsewhere: not on the queue's thread, which has the next call to
            // run, and never inline in a caller's TrySet.
            private readonly TaskCompletionSource<T> completion =
                new TaskCompletionSource<T>(TaskCreationOptions.RunContinuationsAsynchronously);
            private CancellationTokenRegistration registration;

            internal Call(Func<T> work, CancellationToken cancellationToken)
            {
                this.work = work;
                this.cancellationToken = cancellationToken;
            }

            internal Task<T> Task => completion.Task;

            internal override Task Ended =>
                completion.Task.ContinueWith(_ => { }, CancellationToken.None,
                                             TaskContinuationOptions.ExecuteSynchronously,
                                             TaskScheduler.Default);

            internal override void Watch()
            {
                if (!cancellationToken.CanBeCanceled) return;
                var watching = cancellationToken.Register(state => ((Call<T>)state!).Cancel(),
                                                          this);
                lock (this)
                {
                    if (completion.Task.IsCompleted)
                        watching.Dispose();
                    else
                        registration = watching;
                }
            }

            private void Cancel()
            {
                if (TryFinishUnstarted()) completion.TrySetCanceled(cancellationToken);
            }

            internal override void Run()
            {
                try
                {
                    completion.TrySetResult(work());
                }
                catch (Exception e)
                {
                    completion.TrySetException(e);
                }
                Unwatch();
            }

            internal override void Drop(Exception reason)
            {
                if (TryFinishUnstarted()) completion.TrySetException(reason);
                Unwatch();
            }

            private void Unwatch()
            {
                CancellationTokenRegistration watching;
                lock (this)
                {
                    watching = registration;
                    registration = default(CancellationTokenRegistration);
                }
                // Not from inside the token's own callback: Dispose would wait for it.
                watching.Dispose();
            }
        }
    }
}
