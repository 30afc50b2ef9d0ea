using System;
using System.Threading;
using System.Threading.Tasks;

namespace Lgdriver
{
    /// <summary>
    /// What a host's code needs of an LG: the operations of <see cref="Device"/>, blocking and
    /// async. <see cref="Device"/> implements it; a host that writes its code against this
    /// interface tests it with a fake of its own, without a device or the native library.
    /// </summary>
    /// <remarks>
    /// A fake gives what the device would: <see cref="Identity"/>, <see cref="ApduResponse"/>
    /// and <see cref="PortStatistics"/> have public constructors, and so do the exceptions
    /// (<see cref="DeviceRefusedException"/>, <see cref="NoAnswerException"/> with its
    /// <see cref="Delivery"/> and <see cref="Failure"/>), so a test plays a refusal or a card
    /// command that may have run as the device would report it.
    /// </remarks>
    /// <example>
    /// <code>
    /// sealed class FakeReader : IDevice
    /// {
    ///     public string Port => "COM9";
    ///     public int Generation => 2;
    ///     public bool KeepOpen { get; set; }
    ///     public ApduResponse Apdu(byte[] apdu) => new ApduResponse(new byte[] { 0x01 }, 0x9000);
    ///     public Task&lt;ApduResponse&gt; ApduAsync(ReadOnlyMemory&lt;byte&gt; apdu,
    ///                                         CancellationToken cancellationToken = default) =>
    ///         Task.FromResult(Apdu(apdu.ToArray()));
    ///     // ... the other members, each as the test needs it
    /// }
    /// </code>
    /// </example>
    public interface IDevice : IDisposable, IAsyncDisposable
    {
        /// <summary>The serial port of the device ("COM3", "/dev/ttyUSB0").</summary>
        string Port { get; }

        /// <summary>The device generation, 1 or 2.</summary>
        int Generation { get; }

        /// <summary>Whether the port stays open from one operation to the next
        /// (<see cref="Device.KeepOpen"/>).</summary>
        bool KeepOpen { get; set; }

        /// <summary>What the library counted for the device's port
        /// (<see cref="Device.Statistics"/>).</summary>
        PortStatistics Statistics { get; }

        /// <summary>Reads the device's identity (<see cref="Device.Identify"/>).</summary>
        /// <returns>The identity.</returns>
        Identity Identify();

        /// <summary>Reads the device's 7-byte time stamp (<see cref="Device.GetTimestamp"/>).
        /// </summary>
        /// <returns>The 7 bytes.</returns>
        byte[] GetTimestamp();

        /// <summary>Fetches a fresh working key (<see cref="Device.InitWorkingKey"/>).</summary>
        /// <returns>The key's check value, 3 bytes.</returns>
        byte[] InitWorkingKey();

        /// <summary>Powers the card on (<see cref="Device.PowerOn"/>).</summary>
        /// <returns>The card's ATR.</returns>
        byte[] PowerOn();

        /// <summary>Resets the card warm (<see cref="Device.WarmReset"/>).</summary>
        /// <returns>The card's ATR.</returns>
        byte[] WarmReset();

        /// <summary>Resets the card cold (<see cref="Device.ColdReset"/>).</summary>
        /// <param name="parameter">The reset's parameter.</param>
        /// <returns>The card's ATR.</returns>
        byte[] ColdReset(uint parameter = 0);

        /// <summary>Powers the card off (<see cref="Device.PowerOff"/>).</summary>
        void PowerOff();

        /// <summary>Sends a command APDU to the card (<see cref="Device.Apdu(byte[])"/>).</summary>
        /// <param name="apdu">The command APDU, 4 to 285 bytes.</param>
        /// <returns>The response data and the status word, whatever it is.</returns>
        ApduResponse Apdu(byte[] apdu);

        /// <summary><see cref="Identify"/>, queued (<see cref="Device.IdentifyAsync"/>).</summary>
        /// <param name="cancellationToken">Cancels the call while it waits for its turn.</param>
        /// <returns>The identity.</returns>
        Task<Identity> IdentifyAsync(CancellationToken cancellationToken = default);

        /// <summary><see cref="GetTimestamp"/>, queued.</summary>
        /// <param name="cancellationToken">Cancels the call while it waits for its turn.</param>
        /// <returns>The 7 bytes.</returns>
        Task<byte[]> GetTimestampAsync(CancellationToken cancellationToken = default);

        /// <summary><see cref="InitWorkingKey"/>, queued.</summary>
        /// <param name="cancellationToken">Cancels the call while it waits for its turn.</param>
        /// <returns>The key's check value.</returns>
        Task<byte[]> InitWorkingKeyAsync(CancellationToken cancellationToken = default);

        /// <summary><see cref="PowerOn"/>, queued.</summary>
        /// <param name="cancellationToken">Cancels the call while it waits for its turn.</param>
        /// <returns>The card's ATR.</returns>
        Task<byte[]> PowerOnAsync(CancellationToken cancellationToken = default);

        /// <summary><see cref="WarmReset"/>, queued.</summary>
        /// <param name="cancellationToken">Cancels the call while it waits for its turn.</param>
        /// <returns>The card's ATR.</returns>
        Task<byte[]> WarmResetAsync(CancellationToken cancellationToken = default);

        /// <summary><see cref="ColdReset"/>, queued.</summary>
        /// <param name="parameter">The reset's parameter.</param>
        /// <param name="cancellationToken">Cancels the call while it waits for its turn.</param>
        /// <returns>The card's ATR.</returns>
        Task<byte[]> ColdResetAsync(uint parameter = 0,
                                    CancellationToken cancellationToken = default);

        /// <summary><see cref="PowerOff"/>, queued.</summary>
        /// <param name="cancellationToken">Cancels the call while it waits for its turn.</param>
        /// <returns>Completes when the card is off.</returns>
        Task PowerOffAsync(CancellationToken cancellationToken = default);

        /// <summary><see cref="Apdu"/>, queued; the bytes are copied at the call.</summary>
        /// <param name="apdu">The command APDU, 4 to 285 bytes.</param>
        /// <param name="cancellationToken">Cancels the call while it waits for its turn.</param>
        /// <returns>The response data and the status word.</returns>
        Task<ApduResponse> ApduAsync(ReadOnlyMemory<byte> apdu,
                                     CancellationToken cancellationToken = default);
    }
}
