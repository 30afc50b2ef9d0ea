using System;
using System.Diagnostics;
using System.Threading;
using System.Threading.Tasks;

namespace Lgdriver
{
    /// <summary>
    /// The LG device on one serial port. Creating it does no I/O; each operation opens the port,
    /// runs one exchange and closes the port again (see <see cref="KeepOpen"/>). A silent device
    /// blocks the calling thread for about one second (the time the library waits for the
    /// acceptance byte), and up to about two when the working-key fetch that a command needs
    /// first is the exchange that meets the silence. Each port has its
    /// own working key, shared with its device: it is fetched before the first command sent to
    /// the port and again after any failure there, without being asked. A new Device on a port
    /// the process has already used goes on with that port's key.
    /// </summary>
    /// <remarks>
    /// Every member may be called from any thread, and a process may drive several devices on
    /// several ports. Exchanges on different devices run at the same time; the calls on one
    /// device (from every Device on its port) take turns. An exception reports the failure of
    /// the call that threw it:
    /// other threads' calls meanwhile, on the same device or another, do not change it.
    /// <para>A failed operation throws <see cref="DeviceRefusedException"/> when the device
    /// answered another result code than 0x9000, and <see cref="NoAnswerException"/> when there
    /// was no usable answer; both derive from <see cref="LgException"/>, carry the
    /// <see cref="LgException.Port"/> and name it in their message. Bad arguments throw
    /// <see cref="ArgumentException"/> (or a subclass) before the device is touched: a
    /// malformed network port name (<c>rfc2217://HOST:PORT</c>, <c>socket://HOST:PORT</c>) at
    /// the first operation, with the reason.</para>
    /// </remarks>
    /// <remarks>
    /// <para>Each operation has an async form (<see cref="IdentifyAsync"/>,
    /// <see cref="ApduAsync"/>...) for a program that must not block its thread, a WinForms or
    /// WPF handler above all. The async calls of one Device run one after the other, in the order
    /// they were made, on a thread of the Device's own, never the caller's; their tasks complete
    /// without needing the caller's synchronisation context (an <c>await</c> in a window's
    /// handler comes back to the window's thread as usual). Bad arguments throw at the call, as
    /// the blocking forms do; every other failure ends the task with the blocking form's
    /// exception. A blocking call made meanwhile does not wait for the queued ones (the calls on
    /// one device take turns in the library anyway). The queues of different devices run at the
    /// same time, each on its own thread, as their exchanges do.</para>
    /// <para>Cancellation: a call that has not started yet ends as cancelled
    /// (<see cref="OperationCanceledException"/>, the task <see cref="Task.IsCanceled"/>) and
    /// never touches the device. A call that has started cannot be stopped (the native exchange
    /// runs to its end, and one cut mid-frame would leave the port's working key a step apart
    /// from the device's), so its task ends as the call did: with its result, or faulted with its
    /// own <see cref="DeviceRefusedException"/> or <see cref="NoAnswerException"/>, whose
    /// <c>Delivery</c> says how far the request got; never as cancelled.</para>
    /// <para>Why not an <see cref="OperationCanceledException"/> that carries the outcome: the
    /// token is a request that work honours while it still can, and work past that point
    /// completes as it would have (<see cref="Task.Run(Action, CancellationToken)"/> and
    /// <see cref="SemaphoreSlim.WaitAsync(CancellationToken)"/> do the same). It is also what a
    /// host that moves value cannot get wrong: the code it wrote for the call's success (record
    /// the debit) or for its failure (read the card when the delivery is uncertain) runs for a
    /// debit that ran, where a cancellation exception, even one that carried the outcome, would
    /// reach a <c>catch (OperationCanceledException)</c> written for "nothing was done". A host
    /// that wants to know whether its cancellation came in time reads its token after the call:
    /// an answer with the token cancelled means that the call had started.
    /// <see cref="Dispose"/> ends the queued calls with <see cref="ObjectDisposedException"/>; the
    /// running one finishes first.</para>
    /// </remarks>
    /// <example>
    /// <code>
    /// using (var device = new Device("COM3"))
    /// {
    ///     Identity identity = device.Identify();
    ///     byte[] atr = device.PowerOn();
    ///     ApduResponse r = device.Apdu(new byte[] { 0x00, 0x84, 0x00, 0x00, 0x08 });
    ///     device.PowerOff();
    /// }
    ///
    /// // In a window's handler: the window stays responsive while the device works.
    /// private async void OnReadCard(object sender, EventArgs e)
    /// {
    ///     byte[] atr = await device.PowerOnAsync();
    ///     ApduResponse r = await device.ApduAsync(selectApdu);
    ///     status.Text = r.ToString();
    /// }
    /// </code>
    /// </example>
    public sealed class Device : IDevice
    {
        private readonly DeviceHandle handle;
        private readonly CallQueue queue;
        private volatile bool keepOpen;

        /// <summary>Creates the device on a serial port. Does no I/O.</summary>
        /// <param name="port">The serial port: "/dev/ttyUSB0" on Linux, "COM3" on Windows, or a
        /// reader behind a serial-port server: "rfc2217://HOST:PORT", "socket://HOST:PORT".</param>
        /// <param name="generation">The device generation, 1 or 2: it chooses the layout of the
        /// identification and the table of result texts.</param>
        /// <exception cref="ArgumentNullException"><paramref name="port"/> is null.</exception>
        /// <exception cref="ArgumentException"><paramref name="port"/> is empty or holds a NUL
        /// character.</exception>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="generation"/> is not 1
        /// or 2.</exception>
        public Device(string port, int generation = 2)
        {
            if (port == null) throw new ArgumentNullException(nameof(port));
            if (port.Length == 0)
                throw new ArgumentException("The port must not be empty.", nameof(port));
            // The library reads the name up to its first NUL: "COM3\0x" would open COM3.
            if (port.IndexOf('\0') >= 0)
                throw new ArgumentException("The port must not hold a NUL character.",
                                            nameof(port));
            CheckGeneration(generation);
            // Before the first exchange: the trace leaves standard output alone.
            Library.EnsureInitialized();
            handle = NativeMethods.lg_device_new(port, generation);
            if (handle.IsInvalid)
            {
                handle.Dispose();
                throw new OutOfMemoryException("The library could not create the device.");
            }
            Port = port;
            Generation = generation;
            queue = new CallQueue("Lgdriver " + port);
        }

        /// <summary>The serial port the device was created on.</summary>
        public string Port { get; }

        /// <summary>The device generation the device was created with, 1 or 2.</summary>
        public int Generation { get; }

        /// <summary>
        /// True: every operation keeps the port open from one to the next (the working-key fetch
        /// before a command goes over the same line), saving the open of every exchange; each
        /// Device may keep its own port, all at once. An operation that fails, setting this back
        /// to false, <see cref="Dispose"/>, or an operation of another Device on the same device
        /// closes it, and the next operation opens it again. False by default: every operation
        /// opens and closes the port. May be set from inside the trace handler.
        /// </summary>
        /// <exception cref="ObjectDisposedException">The device is disposed.</exception>
        public bool KeepOpen
        {
            get { return keepOpen; }
            set
            {
                Run(null, dev => NativeMethods.lg_set_keep_open(dev, value ? 1 : 0));
                keepOpen = value;
            }
        }

        /// <summary>
        /// What the library counted for this device's port since the process started (every
        /// Device on the port, the working-key fetches included): requests by
        /// <see cref="Delivery"/>, answers, key fetches, bytes, durations, the last answer and the
        /// last failure; a new snapshot at each read. The port of the device's last exchange (of
        /// the port its name names, before its first). Touches no device and does not wait for a
        /// call running on it: may be read from any thread, the trace handler too.
        /// <see cref="Library.Statistics"/> gives every port's.
        /// </summary>
        /// <exception cref="ObjectDisposedException">The device is disposed.</exception>
        public PortStatistics Statistics
        {
            get
            {
                NativeStatistics native = NativeStatistics.Sized();
                Run(null, dev => NativeMethods.lg_statistics_of(dev, ref native));
                return PortStatistics.FromNative(native);
            }
        }

        /// <summary>Reads the device's identity (command 0x83).</summary>
        /// <returns>Identifier, security module, firmware, loader and state.</returns>
        /// <exception cref="DeviceRefusedException">The device refused the command.</exception>
        /// <exception cref="NoAnswerException">No usable answer.</exception>
        /// <exception cref="InvalidOperationException">Called from inside the trace handler.
        /// </exception>
        /// <exception cref="ObjectDisposedException">The device is disposed.</exception>
        public Identity Identify()
        {
            NativeIdentity identity = default(NativeIdentity);
            Run("identify", dev => NativeMethods.lg_identify(dev, out identity));
            return new Identity(identity);
        }

        /// <summary>
        /// Reads the device's 7-byte time stamp (command 0x81), raw as the device sends it.
        /// Second generation only.
        /// </summary>
        /// <returns>The 7 bytes.</returns>
        /// <exception cref="NotSupportedException">The device is of generation 1, which has no
        /// time stamp.</exception>
        /// <exception cref="DeviceRefusedException">The device refused the command.</exception>
        /// <exception cref="NoAnswerException">No usable answer.</exception>
        /// <exception cref="InvalidOperationException">Called from inside the trace handler.
        /// </exception>
        /// <exception cref="ObjectDisposedException">The device is disposed.</exception>
        public byte[] GetTimestamp()
        {
            CheckNotDisposed();
            CheckTimestamp();
            var stamp = new byte[NativeMethods.TimestampSize];
            Run("timestamp", dev => NativeMethods.lg_timestamp(dev, stamp));
            return stamp;
        }

        /// <summary>
        /// Fetches fresh working-key material from the device (command 0x84) and makes it the
        /// working key of the device's port. The key itself never leaves the library.
        /// </summary>
        /// <returns>The new key's check value: the first 3 bytes of the encryption of 8 zero
        /// bytes under it.</returns>
        /// <exception cref="DeviceRefusedException">The device refused the command.</exception>
        /// <exception cref="NoAnswerException">No usable answer.</exception>
        /// <exception cref="InvalidOperationException">Called from inside the trace handler.
        /// </exception>
        /// <exception cref="ObjectDisposedException">The device is disposed.</exception>
        public byte[] InitWorkingKey()
        {
            var kcv = new byte[NativeMethods.KcvSize];
            Run("init_working_key", dev => NativeMethods.lg_init_working_key(dev, kcv));
            return kcv;
        }

        /// <summary>Powers the card in the slot on.</summary>
        /// <returns>The card's ATR.</returns>
        /// <exception cref="DeviceRefusedException">The device refused the command.</exception>
        /// <exception cref="NoAnswerException">No usable answer.</exception>
        /// <exception cref="InvalidOperationException">Called from inside the trace handler.
        /// </exception>
        /// <exception cref="ObjectDisposedException">The device is disposed.</exception>
        public byte[] PowerOn()
        {
            return Answer("power_on", (IntPtr dev, byte[] buffer, out UIntPtr length) =>
                NativeMethods.lg_card_power_on(dev, buffer, (UIntPtr)buffer.Length, out length));
        }

        /// <summary>Resets the card warm.</summary>
        /// <returns>The card's ATR.</returns>
        /// <exception cref="DeviceRefusedException">The device refused the command.</exception>
        /// <exception cref="NoAnswerException">No usable answer.</exception>
        /// <exception cref="InvalidOperationException">Called from inside the trace handler.
        /// </exception>
        /// <exception cref="ObjectDisposedException">The device is disposed.</exception>
        public byte[] WarmReset()
        {
            return Answer("warm_reset", (IntPtr dev, byte[] buffer, out UIntPtr length) =>
                NativeMethods.lg_card_warm_reset(dev, buffer, (UIntPtr)buffer.Length, out length));
        }

        /// <summary>Resets the card cold.</summary>
        /// <param name="parameter">The reset's parameter; it travels least significant byte
        /// first, and the device gives it meaning.</param>
        /// <returns>The card's ATR.</returns>
        /// <exception cref="DeviceRefusedException">The device refused the command.</exception>
        /// <exception cref="NoAnswerException">No usable answer.</exception>
        /// <exception cref="InvalidOperationException">Called from inside the trace handler.
        /// </exception>
        /// <exception cref="ObjectDisposedException">The device is disposed.</exception>
        public byte[] ColdReset(uint parameter = 0)
        {
            return Answer("cold_reset", (IntPtr dev, byte[] buffer, out UIntPtr length) =>
                NativeMethods.lg_card_cold_reset(dev, parameter, buffer, (UIntPtr)buffer.Length,
                                                 out length));
        }

        /// <summary>Powers the card off.</summary>
        /// <exception cref="DeviceRefusedException">The device refused the command.</exception>
        /// <exception cref="NoAnswerException">No usable answer.</exception>
        /// <exception cref="InvalidOperationException">Called from inside the trace handler.
        /// </exception>
        /// <exception cref="ObjectDisposedException">The device is disposed.</exception>
        public void PowerOff()
        {
            Run("power_off", dev => NativeMethods.lg_card_power_off(dev));
        }

        /// <summary>
        /// Sends a command APDU to the card and returns the card's answer, whatever its status
        /// word: a card's refusal (6A82, 6D00...) is returned, not thrown.
        /// </summary>
        /// <param name="apdu">The command APDU: CLA INS P1 P2 and what follows, 4 to 285 bytes
        /// (one frame carries no more).</param>
        /// <returns>The response data and the status word.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="apdu"/> is null.</exception>
        /// <exception cref="ArgumentException"><paramref name="apdu"/> is shorter than 4 or
        /// longer than 285 bytes.</exception>
        /// <exception cref="DeviceRefusedException">The device refused the command (0x9FF8: the
        /// card is not powered).</exception>
        /// <exception cref="NoAnswerException">No usable answer, or a card answer without a
        /// status word.</exception>
        /// <exception cref="InvalidOperationException">Called from inside the trace handler.
        /// </exception>
        /// <exception cref="ObjectDisposedException">The device is disposed.</exception>
        public ApduResponse Apdu(byte[] apdu)
        {
            if (apdu == null) throw new ArgumentNullException(nameof(apdu));
            CheckApduLength(apdu.Length);
            ushort sw = 0;
            byte[] data = Answer("apdu", (IntPtr dev, byte[] buffer, out UIntPtr length) =>
                NativeMethods.lg_card_apdu(dev, apdu, (UIntPtr)apdu.Length, buffer,
                                           (UIntPtr)buffer.Length, out length, out sw));
            return new ApduResponse(data, sw);
        }

#if NET8_0_OR_GREATER
        /// <summary>
        /// Sends a command APDU to the card and returns the card's answer, whatever its status
        /// word; the same as <see cref="Apdu(byte[])"/> for a span.
        /// </summary>
        /// <param name="apdu">The command APDU: CLA INS P1 P2 and what follows, 4 to 285 bytes.
        /// </param>
        /// <returns>The response data and the status word.</returns>
        /// <exception cref="ArgumentException"><paramref name="apdu"/> is shorter than 4 or
        /// longer than 285 bytes.</exception>
        /// <exception cref="DeviceRefusedException">The device refused the command (0x9FF8: the
        /// card is not powered).</exception>
        /// <exception cref="NoAnswerException">No usable answer, or a card answer without a
        /// status word.</exception>
        /// <exception cref="InvalidOperationException">Called from inside the trace handler.
        /// </exception>
        /// <exception cref="ObjectDisposedException">The device is disposed.</exception>
        public ApduResponse Apdu(ReadOnlySpan<byte> apdu)
        {
            CheckApduLength(apdu.Length);
            return Apdu(apdu.ToArray());
        }
#endif

        /// <summary>
        /// <see cref="Identify"/> on the Device's own thread, after the async calls made before
        /// it. A call still queued when <paramref name="cancellationToken"/> is cancelled ends as
        /// cancelled without touching the device; one that has started runs to its end and its
        /// task ends as the call did, with its result or its own exception, not as cancelled (see
        /// the remarks of <see cref="Device"/> for why).
        /// </summary>
        /// <param name="cancellationToken">Cancels the call while it waits for its turn.</param>
        /// <returns>The identity; faults with the exceptions of <see cref="Identify"/>, with
        /// <see cref="OperationCanceledException"/> when cancelled before it started, and with
        /// <see cref="ObjectDisposedException"/> when the Device was disposed first.</returns>
        public Task<Identity> IdentifyAsync(CancellationToken cancellationToken = default)
        {
            return queue.Enqueue(Identify, cancellationToken);
        }

        /// <summary>
        /// <see cref="GetTimestamp"/> on the Device's own thread, after the async calls made
        /// before it; cancelled as <see cref="IdentifyAsync"/> is.
        /// </summary>
        /// <param name="cancellationToken">Cancels the call while it waits for its turn.</param>
        /// <returns>The 7 bytes; faults as <see cref="IdentifyAsync"/> does.</returns>
        /// <exception cref="NotSupportedException">The device is of generation 1, which has no
        /// time stamp (thrown at the call).</exception>
        public Task<byte[]> GetTimestampAsync(CancellationToken cancellationToken = default)
        {
            CheckTimestamp();
            return queue.Enqueue(GetTimestamp, cancellationToken);
        }

        /// <summary>
        /// <see cref="InitWorkingKey"/> on the Device's own thread, after the async calls made
        /// before it; cancelled as <see cref="IdentifyAsync"/> is.
        /// </summary>
        /// <param name="cancellationToken">Cancels the call while it waits for its turn.</param>
        /// <returns>The new key's check value; faults as <see cref="IdentifyAsync"/> does.
        /// </returns>
        public Task<byte[]> InitWorkingKeyAsync(CancellationToken cancellationToken = default)
        {
            return queue.Enqueue(InitWorkingKey, cancellationToken);
        }

        /// <summary>
        /// <see cref="PowerOn"/> on the Device's own thread, after the async calls made before it;
        /// cancelled as <see cref="IdentifyAsync"/> is.
        /// </summary>
        /// <param name="cancellationToken">Cancels the call while it waits for its turn.</param>
        /// <returns>The card's ATR; faults as <see cref="IdentifyAsync"/> does.</returns>
        public Task<byte[]> PowerOnAsync(CancellationToken cancellationToken = default)
        {
            return queue.Enqueue(PowerOn, cancellationToken);
        }

        /// <summary>
        /// <see cref="WarmReset"/> on the Device's own thread, after the async calls made before
        /// it; cancelled as <see cref="IdentifyAsync"/> is.
        /// </summary>
        /// <param name="cancellationToken">Cancels the call while it waits for its turn.</param>
        /// <returns>The card's ATR; faults as <see cref="IdentifyAsync"/> does.</returns>
        public Task<byte[]> WarmResetAsync(CancellationToken cancellationToken = default)
        {
            return queue.Enqueue(WarmReset, cancellationToken);
        }

        /// <summary>
        /// <see cref="ColdReset"/> on the Device's own thread, after the async calls made before
        /// it; cancelled as <see cref="IdentifyAsync"/> is.
        /// </summary>
        /// <param name="parameter">The reset's parameter, as for <see cref="ColdReset"/>.</param>
        /// <param name="cancellationToken">Cancels the call while it waits for its turn.</param>
        /// <returns>The card's ATR; faults as <see cref="IdentifyAsync"/> does.</returns>
        public Task<byte[]> ColdResetAsync(uint parameter = 0,
                                           CancellationToken cancellationToken = default)
        {
            return queue.Enqueue(() => ColdReset(parameter), cancellationToken);
        }

        /// <summary>
        /// <see cref="PowerOff"/> on the Device's own thread, after the async calls made before
        /// it; cancelled as <see cref="IdentifyAsync"/> is.
        /// </summary>
        /// <param name="cancellationToken">Cancels the call while it waits for its turn.</param>
        /// <returns>Completes when the card is off; faults as <see cref="IdentifyAsync"/> does.
        /// </returns>
        public Task PowerOffAsync(CancellationToken cancellationToken = default)
        {
            return queue.Enqueue(() =>
            {
                PowerOff();
                return true;
            }, cancellationToken);
        }

        /// <summary>
        /// <see cref="Apdu(byte[])"/> on the Device's own thread, after the async calls made
        /// before it; cancelled as <see cref="IdentifyAsync"/> is. The APDU's bytes are copied
        /// at the call: the caller may reuse its buffer at once.
        /// </summary>
        /// <param name="apdu">The command APDU, 4 to 285 bytes.</param>
        /// <param name="cancellationToken">Cancels the call while it waits for its turn.</param>
        /// <returns>The response data and the status word; faults as
        /// <see cref="IdentifyAsync"/> does.</returns>
        /// <exception cref="ArgumentException"><paramref name="apdu"/> is shorter than 4 or
        /// longer than 285 bytes (thrown at the call).</exception>
        public Task<ApduResponse> ApduAsync(ReadOnlyMemory<byte> apdu,
                                            CancellationToken cancellationToken = default)
        {
            CheckApduLength(apdu.Length);
            byte[] copy = apdu.ToArray();
            return queue.Enqueue(() => Apdu(copy), cancellationToken);
        }

        /// <summary>
        /// Closes the port if the device holds it open and frees the native device. Operations
        /// afterwards throw <see cref="ObjectDisposedException"/>, and so do the async calls still
        /// queued. A call still running on another thread (the Device's own for an async call)
        /// completes first, and returns or throws what it would have without the Dispose. May be
        /// called from inside the trace handler, on any device.
        /// </summary>
        public void Dispose()
        {
            queue.Close(Disposed);
            handle.Dispose();
        }

        /// <summary>
        /// <see cref="Dispose"/>, then waits without blocking for the async call that was running,
        /// if any, to end.
        /// </summary>
        /// <returns>Completes once the running async call has ended; never faults.</returns>
        public ValueTask DisposeAsync()
        {
            Task running = queue.Close(Disposed);
            handle.Dispose();
            return new ValueTask(running);
        }

        private void CheckApduLength(int length)
        {
            if (length < NativeMethods.ApduMin || length > NativeMethods.ApduMax)
                throw new ArgumentException(
                    string.Format("An APDU has {0} to {1} bytes, not {2}.", NativeMethods.ApduMin,
                                  NativeMethods.ApduMax, length),
                    "apdu");
        }

        private void CheckTimestamp()
        {
            if (Generation != 2)
                throw new NotSupportedException(
                    LgException.WithPort(Port, "The time stamp needs a second-generation device."));
        }

        internal static void CheckGeneration(int generation)
        {
            if (generation != 1 && generation != 2)
                throw new ArgumentOutOfRangeException(nameof(generation), generation,
                                                      "The device generation is 1 or 2.");
        }

        private ObjectDisposedException Disposed()
        {
            return new ObjectDisposedException(
                nameof(Device), LgException.WithPort(Port, "The device is disposed."));
        }

        private void CheckNotDisposed()
        {
            if (handle.IsClosed) throw Disposed();
        }

        private delegate int AnswerCall(IntPtr dev, byte[] buffer, out UIntPtr length);

        // A card command that answers bytes. The buffer holds the longest answer a frame
        // carries; should the library still want more, it keeps the answer for lg_last_answer.
        private byte[] Answer(string operation, AnswerCall call)
        {
            byte[]? result = null;
            Run(operation, dev =>
            {
                var buffer = new byte[NativeMethods.AnswerMax];
                UIntPtr length;
                int status = call(dev, buffer, out length);
                if (status == (int)Status.BufferTooSmall)
                {
                    buffer = new byte[(int)length.ToUInt64()];
                    status = NativeMethods.lg_last_answer(dev, buffer, (UIntPtr)buffer.Length,
                                                          out length);
                }
                if (status == (int)Status.Ok) result = Take(buffer, length);
                return status;
            });
            return result!;
        }

        private static byte[] Take(byte[] buffer, UIntPtr length)
        {
            int n = (int)length.ToUInt64();
            if (n == buffer.Length) return buffer;
            var bytes = new byte[n];
            Array.Copy(buffer, bytes, n);
            return bytes;
        }

        // Runs one call of the C interface and turns a status other than LG_OK into the exception
        // it stands for, from the outcome the call left for this thread. The handle is held from
        // the call to the reading of its outcome: a Dispose meanwhile must not take the call's
        // own failure from it. No lock of ours is held across the call, so that a trace handler,
        // which runs inside it, cannot wait for one, and so that devices never wait for each
        // other here. `operation` names a device operation for the duration histogram; null for
        // a call that touches no device.
        private void Run(string? operation, Func<IntPtr, int> call)
        {
            bool held = false;
            try
            {
                try
                {
                    handle.DangerousAddRef(ref held);
                }
                catch (ObjectDisposedException)
                {
                    throw Disposed();
                }
                IntPtr dev = handle.DangerousGetHandle();
                bool timed = operation != null && Metrics.Recording;
                long start = timed ? Stopwatch.GetTimestamp() : 0;
                int status = call(dev);
                if (status == (int)Status.Ok)
                {
                    if (timed) Record(dev, operation!, Delivery.Answered, start);
                    return;
                }
                Exception error = ErrorOf(dev, status, out Delivery? delivery);
                if (timed && delivery.HasValue) Record(dev, operation!, delivery.Value, start);
                throw error;
            }
            finally
            {
                if (held) handle.DangerousRelease();
            }
        }

        // The port as the library counts it, so that the histogram's port is the counters' one.
        private static void Record(IntPtr dev, string operation, Delivery delivery, long start)
        {
            NativeStatistics native = NativeStatistics.Sized();
            NativeMethods.lg_statistics_of(dev, ref native);
            Metrics.RecordOperation(NativeMethods.Utf8(native.Port), operation, delivery, start);
        }

        // `delivery`: how far the request got, null for a call that touched no device.
        private Exception ErrorOf(IntPtr dev, int status, out Delivery? delivery)
        {
            delivery = null;
            if (status == (int)Status.Busy)
                return new InvalidOperationException(LgException.WithPort(
                    Port, "A device operation was started from inside the trace handler, which " +
                              "runs inside another one: it would wait for itself."));
            NativeOutcome outcome;
            if (NativeMethods.lg_last_outcome(dev, out outcome) != (int)Status.Ok)
                return new LgException(
                    string.Format("The library failed with status {0}.", status), Port);
            string error = NativeMethods.Utf8(outcome.ErrorText);
            ushort code = outcome.ResultCode;
            var failure = (Failure)NativeMethods.lg_last_failure(dev);
            switch ((Status)status)
            {
                case Status.Refused:
                case Status.BufferTooSmall:
                    delivery = Delivery.Answered;
                    break;
                case Status.NoAnswer:
                    delivery = (Delivery)outcome.Delivery;
                    break;
            }
            switch ((Status)status)
            {
                case Status.Refused:
                    return new DeviceRefusedException(code, Library.ResultText(code, Generation),
                                                      error, Port, failure);
                case Status.NoAnswer:
                    string osText = NativeMethods.Utf8(outcome.OsErrorText);
                    string reason = error.Length != 0 ? error
                                    : osText.Length != 0 ? osText
                                    : string.Format("no usable answer (code 0x{0:X4})", code);
                    return new NoAnswerException(reason, outcome.OsError, osText, code,
                                                 outcome.AnswerReceived != 0,
                                                 (Delivery)outcome.Delivery, Port, failure);
                case Status.BadArgument:
                    // The binding checks every argument first but the port's name, which only the
                    // library reads (a malformed rfc2217:// or socket:// name): a caller's mistake,
                    // as .NET says it.
                    return new ArgumentException(error, "port");
                default:
                    return new LgException(
                        string.Format("The library failed with status {0}: {1}", status, error),
                        Port);
            }
        }
    }
}
